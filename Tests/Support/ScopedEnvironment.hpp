#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace sonalith::testsupport {

// Sets (or, with no value, clears) one environment variable for the life of the object, then puts
// back what it was before.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* current = std::getenv(name_.c_str())) previous_ = current;
        apply(value);
    }
    // A null `value` clears the variable.
    ScopedEnvironment(const char* name, const char* value)
        : ScopedEnvironment(std::string(name), value ? std::optional<std::string>(value) : std::nullopt) {}
    ~ScopedEnvironment() { apply(previous_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void apply(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace sonalith::testsupport
