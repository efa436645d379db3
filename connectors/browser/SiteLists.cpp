// The hosts of the built-in sensitive categories. Each entry is a lower-case host with at least
// one dot and no leading "www."; it covers its subdomains. An entry may go on with "/" and the
// start of a path, which the page's path must begin with.

#include <array>
#include <string_view>

#include "connectors/browser/SiteRules.hpp"

namespace orvell::browser::SiteRules {

namespace {

constexpr std::array<std::string_view, 19> kPasswordHosts{
    "my.1password.com/vault",
    "1password.eu",
    "1password.ca",
    "lastpass.com",
    "bitwarden.com",
    "bitwarden.eu",
    "dashlane.com",
    "keepersecurity.com",
    "keepersecurity.eu",
    "keeper.io",
    "nordpass.com",
    "roboform.com",
    "enpass.io",
    "passbolt.com",
    "passwords.google.com",
    "vault.zoho.com",
    "pass.proton.me",
    "stickypassword.com",
    "remembear.com",
};

constexpr std::array<std::string_view, 69> kMoneyHosts{
    // payments and money transfer
    "paypal.com",
    "paypal.me",
    "venmo.com",
    "stripe.com",
    "squareup.com",
    "cash.app",
    "wise.com",
    "revolut.com",
    "zelle.com",
    "westernunion.com",
    "moneygram.com",
    "remitly.com",
    "payoneer.com",
    "skrill.com",
    "klarna.com",
    "affirm.com",
    "afterpay.com",
    "americanexpress.com",
    "mastercard.com",
    "visa.com",
    "discover.com",
    // banks
    "chase.com",
    "wellsfargo.com",
    "citi.com",
    "capitalone.com",
    "pnc.com",
    "ally.com",
    "sofi.com",
    "chime.com",
    "monzo.com",
    "n26.com",
    "td.com",
    "hsbc.com",
    "hsbc.co.uk",
    "barclays.com",
    "barclays.co.uk",
    "natwest.com",
    "santander.com",
    "santander.co.uk",
    "bbva.com",
    "ing.com",
    "ing.de",
    "db.com",
    "ubs.com",
    "credit-suisse.com",
    "bnpparibas.com",
    "societegenerale.fr",
    "credit-agricole.fr",
    "rbcroyalbank.com",
    "bmo.com",
    "cibc.com",
    "westpac.com.au",
    "anz.com",
    "nab.com.au",
    "commbank.com.au",
    "nordea.com",
    "rabobank.nl",
    "abnamro.nl",
    // brokers and exchanges
    "schwab.com",
    "fidelity.com",
    "vanguard.com",
    "etrade.com",
    "robinhood.com",
    "interactivebrokers.com",
    "coinbase.com",
    "kraken.com",
    "binance.com",
    "gemini.com",
    "blockchain.com",
};

constexpr std::array<std::string_view, 15> kAccountSettingsHosts{
    "myaccount.google.com",
    "security.google.com",
    "pay.google.com",
    "account.microsoft.com",
    "account.live.com",
    "appleid.apple.com",
    "account.apple.com",
    "github.com/settings",
    "accountscenter.facebook.com",
    "accountscenter.instagram.com",
    "account.proton.me",
    "account.samsung.com",
    "id.atlassian.com",
    "account.adobe.com",
    "login.yahoo.com",
};

}  // namespace

std::span<const std::string_view> passwordHosts() {
    return kPasswordHosts;
}
std::span<const std::string_view> moneyHosts() {
    return kMoneyHosts;
}
std::span<const std::string_view> accountSettingsHosts() {
    return kAccountSettingsHosts;
}

}  // namespace orvell::browser::SiteRules
