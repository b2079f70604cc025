#pragma once

#include <stdexcept>
#include <string>

namespace sonalith {

// The base of every error the engine and its platform layers throw.
//
// Each component has one error class derived from this one (`ASRError`, `ModelError`, ...)
// with an `enum class Kind` naming the case, the values involved as public fields, and a
// `what()` that returns the case's fixed message text exactly. That text is part of the
// contract: callers and tests compare it whole. The pattern, for a component `Foo`:
//
//     class FooError : public SonalithError {
//     public:
//         enum class Kind { notReady, badValue };
//         static FooError notReady();                      // "Foo is not ready."
//         static FooError badValue(std::string detail);    // "Bad value: " + detail
//         Kind kind;
//         std::string detail;
//     private:
//         FooError(Kind kind, std::string detail, std::string message);
//     };
//
// "Malformed" and "not supported" are different kinds, because callers do different things
// about them.
class SonalithError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace sonalith
