#pragma once

namespace kest {

// Readies descriptors 0 to 2 for a service whose standard output is its protocol, before anything
// else runs:
// - each of them that is closed is opened on /dev/null, so that no file the service opens later
//   takes its number (log lines meant for standard error would land in that file);
// - a failed write to standard error is never reported on standard output;
// - a reader that goes away does not kill the process: SIGPIPE is ignored, and the write that
//   meets the closed pipe fails with EPIPE instead.
void prepareStandardStreams();

}  // namespace kest
