#pragma once

#include <exception>
#include <memory>
#include <optional>

namespace sonalith {

// The consumer end of one progress session: fractions from 0 to 1, delivered in the order sent, ending
// normally or with an error. Values sent before anybody reads wait in an unbounded buffer; sending
// never waits for the reader.
//
// A handle: copies refer to the same stream and compare equal. Meant for one reader; `next` may be
// called from any thread while the producer sends from others.
class ProgressStream {
public:
    // Waits for the next value. Returns it, or nothing once the stream has ended normally and every
    // value has been read; rethrows the session's error once the values before it have been read.
    std::optional<double> next() const;

    // Like `next`, but never waits: nothing when no value is ready yet or the stream has ended.
    // `isFinished` tells the two apart.
    std::optional<double> tryNext() const;
    bool isFinished() const;

    bool operator==(const ProgressStream& other) const { return state_ == other.state_; }

private:
    friend class ProgressEmitter;
    struct State;

    ProgressStream();
    void send(double value) const;
    void finish() const;
    void fail(std::exception_ptr error) const;

    std::shared_ptr<State> state_;
};

}  // namespace sonalith
