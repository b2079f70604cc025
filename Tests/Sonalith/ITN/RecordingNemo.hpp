#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace sonalith::testing::nemo {

// A stand-in for a native normalisation library that records every call: the text functions
// answer "N(text)", "S(text)" and "M<span>(text)", or null when `answerNull` is set; rules are
// kept in a set; the version is "recording-1".
struct Recording {
    std::vector<std::string> calls;   // "normalize:text", "sentence:text", "maxSpan:4:text", "free", ...
    std::set<std::string> rules;
    bool answerNull = false;
    bool versionNull = false;
};

Recording& recording();  // reset at the start of each test with `recording() = {}`

char* normalize(const char* text);
char* normalizeSentence(const char* text);
char* normalizeSentenceWithMaxSpan(const char* text, uint32_t maxSpan);
void freeString(char* text);
void addRule(const char* spoken, const char* written);
int32_t removeRule(const char* spoken);
void clearRules();
uint32_t ruleCount();
const char* version();

// The address of the function named `name` ("nemo_normalize", ...) when `present` holds that
// name, else null: a loader that finds only some of the library.
void* lookup(const char* name, const std::set<std::string>& present);
const std::set<std::string>& allNames();

}  // namespace sonalith::testing::nemo
