#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// How far a JSON document may reach before it is refused unread.
//
// `maxDepth` counts the arrays and objects open around a value: a bare scalar has depth 0 and
// `[[1]]` depth 2. The parser itself keeps its own stack, but much of what follows a parse
// recurses once per level: copying a value (an ordered object copies its members each time it
// grows), comparing and printing it. Two hundred kilobytes of brackets, a hundred thousand
// levels, overflow the stack there, even under a key the reader never looks at. No file we read
// nests past about ten levels; 512 levels of such recursion cost well under a megabyte of stack.
//
// `maxBytes` bounds the parsed tree, which takes several times the bytes of its text. The
// largest real documents are the tokenizer.json and vocab.json files of multilingual models,
// tens of megabytes; 512 MiB leaves room for any of them to grow tenfold.
struct JsonLimits {
    int maxDepth = 512;
    std::size_t maxBytes = std::size_t{512} << 20;
};

// The one reader of every JSON document the engine and its programs take from a file or a
// server reply: `text` is parsed whole, with no value deeper than `limits.maxDepth` ever built.
// The engine reads a JSON file with readJsonFile (Sonalith/Shared/JsonFile.hpp), which applies
// `limits.maxBytes` before the file is read.
//
// Errors: every way a document can be unreadable ends in a `nlohmann::json::parse_error`: the
// parser's own for bad syntax, and one of the same shape for a limit:
//   "[json.exception.parse_error.101] parse error: nested deeper than 512 levels"
//   "[json.exception.parse_error.101] parse error: longer than 536870912 bytes"
// so each reader turns a document that passes a limit into its own decoding error, exactly as
// it does bad syntax. (A number too large for a double is the parser's out_of_range error.)
nlohmann::json readJson(std::string_view text, const JsonLimits& limits = {});

// As `readJson`, keeping the members of each object in the order the text gives them. Reading
// takes time in proportion to the text, however large an object; looking a key up in the result
// walks the object's members, so a reader of a large object walks it once instead.
nlohmann::ordered_json readOrderedJson(std::string_view text, const JsonLimits& limits = {});

// As `readJson`, for readers that answer any unreadable document with one message of their
// own: nullopt for bad syntax, a number out of range, or a limit passed.
std::optional<nlohmann::json> tryReadJson(std::string_view text, const JsonLimits& limits = {});

// The limit a refused document passed, as its error names it ("nested deeper than 512 levels"),
// for readers that word their own messages; nullopt for the parser's own errors, which always
// say where in the text they stand.
std::optional<std::string> jsonLimitProblem(const std::exception& error);

}  // namespace sonalith
