#pragma once
// FakeHttpClient: records every request and answers it from a table of canned answers per URL
// path (or with a transport error), at once or when the test says so.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/protocol/setup/URLParts.hpp"
#include "platform/net/HttpClient.hpp"

namespace orvell {

class FakeHttpClient final : public HttpClient {
public:
    struct Sent {
        HttpRequest request;
        UniqueFunction<void(HttpResult)> done;
    };

    // The answer to requests whose path ends with `pathSuffix` ("devices/token").
    void answer(std::string pathSuffix, int status, std::string body, HttpHeaders headers = {}) {
        answers_[std::move(pathSuffix)] =
            HttpResponse{.status = status, .headers = std::move(headers), .body = std::move(body)};
    }
    void clearAnswers() { answers_.clear(); }
    void failAll(std::string description) { failure_ = std::move(description); }
    // Requests without an answer are kept until `release`.
    void holdUnanswered(bool hold) { hold_ = hold; }

    void send(HttpRequest request, UniqueFunction<void(HttpResult)> done) override {
        requests.push_back(request);
        if (failure_) {
            done(HttpTransportError(*failure_));
            return;
        }
        const std::optional<URLParts> parts = URLParts::absolute(request.url);
        std::string path;
        if (parts) {
            for (const std::string& component : parts->pathComponents) {
                path += (path.empty() ? "" : "/") + component;
            }
        }
        for (const auto& [suffix, response] : answers_) {
            if (path.size() >= suffix.size() &&
                path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
                done(response);
                return;
            }
        }
        if (hold_) {
            held.push_back(Sent{std::move(request), std::move(done)});
            return;
        }
        done(HttpTransportError("No answer for this request."));
    }

    std::vector<HttpRequest> requests;
    std::deque<Sent> held;

private:
    std::map<std::string, HttpResponse> answers_;
    std::optional<std::string> failure_;
    bool hold_ = false;
};

}  // namespace orvell
