// KestSpeech: the local dictation service. One JSON request per line on standard input, one
// JSON reply per line on standard output; exits with status 0 when the conversation ends.
#include "KestSpeech/DictationService.hpp"
#include "KestSpeech/ReplyWriter.hpp"
#include "KestSpeech/RequestReader.hpp"
#include "KestSpeech/SonalithDictationEngine.hpp"
#include "KestSpeech/StandardStreams.hpp"

#include <unistd.h>

int main() {
    kest::prepareStandardStreams();

    kest::SonalithDictationEngine engine;
    kest::DictationService service(engine);
    kest::RequestReader reader(STDIN_FILENO);
    kest::ReplyWriter writer(STDOUT_FILENO);
    service.run(reader, writer);
    return 0;
}
