// The native functions the normaliser looks for, exported by this test program (it is linked
// with its symbols in the dynamic table) and forwarding to the recording stand-in.
#include "RecordingNemo.hpp"

namespace nemo = sonalith::testing::nemo;

extern "C" {
char* nemo_normalize(const char* text) { return nemo::normalize(text); }
char* nemo_normalize_sentence(const char* text) { return nemo::normalizeSentence(text); }
char* nemo_normalize_sentence_with_max_span(const char* text, uint32_t span) { return nemo::normalizeSentenceWithMaxSpan(text, span); }
void nemo_free_string(char* text) { nemo::freeString(text); }
void nemo_add_rule(const char* spoken, const char* written) { nemo::addRule(spoken, written); }
int32_t nemo_remove_rule(const char* spoken) { return nemo::removeRule(spoken); }
void nemo_clear_rules() { nemo::clearRules(); }
uint32_t nemo_rule_count() { return nemo::ruleCount(); }
const char* nemo_version() { return nemo::version(); }
}
