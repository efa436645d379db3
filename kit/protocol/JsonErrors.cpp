/*
 * Builds the readable place of a JSON problem, such as `items[2].name`, in two ways: from a chain
 * of `JsonPath` nodes linked to their parents, or by adding steps to the front of a `JsonError`.
 */
#include "kit/protocol/JsonErrors.hpp"

#include <vector>

namespace orvell {

std::string JsonPath::text() const {
    std::vector<const JsonPath*> steps;
    // The walk goes from the innermost step outwards and leaves out the root, which has no parent;
    // the steps are then written in reverse.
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

// Steps are added from the inside out: "name", then index 2, then "items" gives "name",
// "[2].name", "items[2].name". No dot goes before a bracket.
void JsonError::prependKey(std::string_view key) {
    std::string p(key);
    if (!path_.empty()) {
        if (path_.front() != '[') {
            p += '.';
        }
        p += path_;
    }
    path_ = std::move(p);
    rebuild();
}

void JsonError::prependIndex(std::size_t index) {
    std::string p(1, '[');
    p += std::to_string(index);
    p += ']';
    if (!path_.empty()) {
        if (path_.front() != '[') {
            p += '.';
        }
        p += path_;
    }
    path_ = std::move(p);
    rebuild();
}

// Must run after each change of `path_`, or the text would still show the old place.
void JsonError::rebuild() {
    text_ = path_.empty() ? problem_ : path_ + ": " + problem_;
}

}  // namespace orvell
