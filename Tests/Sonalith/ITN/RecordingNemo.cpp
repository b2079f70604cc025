/*
 * Provides the recording functions that tests bind to in place of a native normalisation library.
 * Each text function logs a tagged entry in the process-wide Recording and returns a malloc'd copy
 * of a wrapped answer; freeString logs "free" and releases it with std::free. The rule functions
 * work on the Recording's set of spoken forms. lookup hands out these functions' addresses under
 * their nemo_* names, but only for names in a caller-given set, so a test can model a library that
 * exposes part of its interface. Because recording() is one static object shared by every caller,
 * tests reset it before each case.
 */
#include "RecordingNemo.hpp"

#include <cstdlib>
#include <cstring>
#include <map>

namespace sonalith::testing::nemo {
namespace {

// Copies size()+1 bytes so the terminating NUL comes along and the caller gets a C string. Using
// malloc pairs it with the std::free in freeString. When answerNull is set it returns null
// instead, which lets tests reach the caller's failure path; the call is still logged by the
// caller of answer.
char* answer(const std::string& text) {
    if (recording().answerNull) return nullptr;
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

Recording& recording() {
    static Recording instance;
    return instance;
}

char* normalize(const char* text) {
    recording().calls.push_back(std::string("normalize:") + text);
    return answer("N(" + std::string(text) + ")");
}

char* normalizeSentence(const char* text) {
    recording().calls.push_back(std::string("sentence:") + text);
    return answer("S(" + std::string(text) + ")");
}

char* normalizeSentenceWithMaxSpan(const char* text, uint32_t maxSpan) {
    recording().calls.push_back("maxSpan:" + std::to_string(maxSpan) + ":" + text);
    return answer("M" + std::to_string(maxSpan) + "(" + std::string(text) + ")");
}

void freeString(char* text) {
    recording().calls.push_back("free");
    std::free(text);
}

void addRule(const char* spoken, const char* written) {
    recording().calls.push_back(std::string("addRule:") + spoken + "=" + written);
    // Only the spoken form is stored and the written form is dropped. Adding the same spoken form
    // twice therefore counts once in ruleCount.
    recording().rules.insert(spoken);
}

// Gives 1 when a rule was erased and 0 otherwise. Unlike the text and addRule functions,
// removeRule, clearRules and ruleCount log nothing in calls.
int32_t removeRule(const char* spoken) { return recording().rules.erase(spoken) > 0 ? 1 : 0; }
void clearRules() { recording().rules.clear(); }
uint32_t ruleCount() { return static_cast<uint32_t>(recording().rules.size()); }
// The literal has static storage, so the caller must not pass it to freeString.
const char* version() { return recording().versionNull ? nullptr : "recording-1"; }

const std::set<std::string>& allNames() {
    static const std::set<std::string> names{"nemo_normalize", "nemo_normalize_sentence", "nemo_normalize_sentence_with_max_span",
                                             "nemo_free_string", "nemo_add_rule", "nemo_remove_rule", "nemo_clear_rules",
                                             "nemo_rule_count", "nemo_version"};
    return names;
}

// The function table holds the nine nemo_* names. An unknown name or a name missing from present
// both give null. For example, present without "nemo_version" makes lookup("nemo_version",
// present) null while every other name still resolves.
void* lookup(const char* name, const std::set<std::string>& present) {
    static const std::map<std::string, void*> functions{
        {"nemo_normalize", reinterpret_cast<void*>(&normalize)},
        {"nemo_normalize_sentence", reinterpret_cast<void*>(&normalizeSentence)},
        {"nemo_normalize_sentence_with_max_span", reinterpret_cast<void*>(&normalizeSentenceWithMaxSpan)},
        {"nemo_free_string", reinterpret_cast<void*>(&freeString)},
        {"nemo_add_rule", reinterpret_cast<void*>(&addRule)},
        {"nemo_remove_rule", reinterpret_cast<void*>(&removeRule)},
        {"nemo_clear_rules", reinterpret_cast<void*>(&clearRules)},
        {"nemo_rule_count", reinterpret_cast<void*>(&ruleCount)},
        {"nemo_version", reinterpret_cast<void*>(&version)},
    };
    auto found = functions.find(name);
    return found != functions.end() && present.count(name) ? found->second : nullptr;
}

}  // namespace sonalith::testing::nemo
