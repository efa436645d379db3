/*
 * Renders key paths as text and keeps a JSON error's message in step with its path. Readers hand
 * over a complete path, while a write error gains its path outward, one prepended step per
 * enclosing level.
 */
#include "kit/protocol/json/JsonErrors.hpp"

#include <vector>

namespace orvell {

std::string JsonPath::text() const {
    std::vector<const JsonPath*> steps;
    // The root has no parent and adds no step; steps gather leaf first, so the loop below reverses
    // them.
    for (const JsonPath* p = this; p && p->parent_; p = p->parent_) {
        steps.push_back(p);
    }
    std::string out;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const JsonPath* step = *it;
        if (step->isIndex_) {
            out += '[';
            out += std::to_string(step->index_);
            out += ']';
        } else {
            if (!out.empty()) {
                out += '.';
            }
            out += step->name_;
        }
    }
    return out;
}

JsonError::JsonError(std::string path, std::string problem)
    : std::runtime_error(""), path_(std::move(path)), problem_(std::move(problem)) {
    rebuild();
}

void JsonError::prependKey(std::string_view key) {
    prependStep(std::string(key));
}

void JsonError::prependIndex(std::size_t index) {
    std::string step(1, '[');
    step += std::to_string(index);
    step += ']';
    prependStep(std::move(step));
}

void JsonError::prependStep(std::string step) {
    if (!path_.empty()) {
        // A bracket joins without a dot: "a" before "[2].c" gives "a[2].c".
        if (path_.front() != '[') {
            step += '.';
        }
        step += path_;
    }
    path_ = std::move(step);
    rebuild();
}

void JsonError::rebuild() {
    text_ = path_.empty() ? problem_ : path_ + ": " + problem_;
}

}  // namespace orvell
