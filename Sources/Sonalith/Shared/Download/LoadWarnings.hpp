#pragma once

#include <string>

namespace sonalith {

// Warnings about what a load finds beside or inside a set (a record it cannot act on, a folder in
// the way of a repair, entries kept in a staging folder): a load may look at the same set several
// times, in each of its hub calls and again under the set's lock, and each such warning is said
// once per load. A `Scope` marks a load on this thread; scopes opened inside it share its memory.
// Outside any scope every warning is said.
class LoadWarnings {
public:
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        bool isOutermost_;
    };

    // Logs `message` as a warning of the download logger, unless the load has said it already.
    static void warnOnce(const std::string& message);
};

}  // namespace sonalith
