#pragma once

// The account's setup document, as the service sends it with the device token: the account's
// connector address, the AI apps linked to it, its online accounts with what each can share and
// whether it still works, the providers that can be connected, and the onboarding progress.
// The application only reads it, and compares whole documents to see whether anything changed.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

// What an online account can share.
enum class AccountCapability { email, calendar, files };

template <>
struct JsonEnum<AccountCapability> {
    static constexpr std::array<EnumCase<AccountCapability>, 3> cases{{
        {AccountCapability::email, "email"},
        {AccountCapability::calendar, "calendar"},
        {AccountCapability::files, "files"},
    }};
};

// "Email", "Calendar", "Drive".
constexpr std::string_view displayName(AccountCapability capability) {
    switch (capability) {
        case AccountCapability::email:
            return "Email";
        case AccountCapability::calendar:
            return "Calendar";
        case AccountCapability::files:
            return "Drive";
    }
    return {};
}

// An account's capability list keeps, in order, the capabilities this version knows and drops
// any other text without failing; the list itself and each element must still be texts.
template <>
struct JsonCodec<std::vector<AccountCapability>> {
    static std::vector<AccountCapability> read(const JSONValue& v, const JsonPath& p);
    static JSONValue write(const std::vector<AccountCapability>& v);
};

struct DeviceSetup {
    struct AIApp {
        std::optional<std::string> agentId;
        std::string name;

        bool operator==(const AIApp&) const = default;
        static constexpr auto jsonFields() {
            return std::tuple{field("agentId", &AIApp::agentId), field("name", &AIApp::name)};
        }
    };

    struct Account {
        std::string provider;  // the id of a Provider
        std::string label;     // the account's own label, for example its address
        std::vector<AccountCapability> capabilities;
        bool working = false;  // false when the account must be connected again

        bool operator==(const Account&) const = default;
        static constexpr auto jsonFields() {
            return std::tuple{
                field("provider", &Account::provider),
                field("label", &Account::label),
                field("capabilities", &Account::capabilities),
                field("working", &Account::working),
            };
        }
    };

    struct Provider {
        std::string id;
        std::string label;

        bool operator==(const Provider&) const = default;
        static constexpr auto jsonFields() {
            return std::tuple{field("id", &Provider::id), field("label", &Provider::label)};
        }
    };

    struct Onboarding {
        struct Step {
            std::string id;
            std::string title;
            std::string state;

            bool isDone() const { return state == "DONE"; }

            bool operator==(const Step&) const = default;
            static constexpr auto jsonFields() {
                return std::tuple{field("id", &Step::id), field("title", &Step::title),
                                  field("state", &Step::state)};
            }
        };

        std::vector<Step> steps;
        std::string current;  // the onboarding as a whole; "DONE" when finished

        bool operator==(const Onboarding&) const = default;
        static constexpr auto jsonFields() {
            return std::tuple{field("steps", &Onboarding::steps),
                              field("current", &Onboarding::current)};
        }
    };

    std::string connectorURL;  // reads only when it parses as a URL
    std::vector<AIApp> aiApps;
    std::vector<Account> accounts;
    std::vector<Provider> providers;
    std::optional<Onboarding> onboarding;

    // Some working account has the capability.
    bool isOn(AccountCapability capability) const;
    // The accounts with the capability that are not working, in document order.
    std::vector<Account> needsReconnecting(AccountCapability capability) const;
    // Every account with the capability, working or not, in document order.
    std::vector<Account> accountsSharing(AccountCapability capability) const;
    // The label of the first provider with that id; otherwise the id capitalised ("files" gives
    // "Files").
    std::string providerLabel(std::string_view providerId) const;

    void afterJsonRead(const JsonPath& path);

    bool operator==(const DeviceSetup&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("connectorURL", &DeviceSetup::connectorURL),
            field("aiApps", &DeviceSetup::aiApps),
            field("accounts", &DeviceSetup::accounts),
            field("providers", &DeviceSetup::providers),
            field("onboarding", &DeviceSetup::onboarding),
        };
    }
};

}  // namespace orvell
