#include "Sonalith/TTS/SSML/SSMLTagParser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "Sonalith/Shared/SearchWork.hpp"
#include "Sonalith/Shared/UnicodeRegex.hpp"

namespace sonalith {
namespace {

using Options = UnicodeRegex::Options;

// One element as text, so two parses compare whole.
std::string described(const SSMLParsedTag& tag) {
    std::ostringstream text;
    text << tag.rangeBegin << "-" << tag.rangeEnd << " ";
    if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
        text << "phoneme [" << phoneme->alphabet << "] [" << phoneme->ph << "] [" << phoneme->content << "]";
    } else if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
        text << "sub [" << sub->alias << "] [" << sub->content << "]";
    } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
        text << "say-as [" << sayAs->interpretAs << "] [" << sayAs->format.value_or("none") << "] [" << sayAs->content
             << "]";
    }
    return text.str();
}

std::vector<std::string> described(const std::vector<SSMLParsedTag>& tags) {
    std::vector<std::string> lines;
    for (const SSMLParsedTag& tag : tags) lines.push_back(described(tag));
    return lines;
}

// The parser as it was first written: each element one pattern searched over the whole text.
// Its results are the contract; its time grows with the square of a text of open start tags.
namespace reference {

std::optional<std::string> attribute(std::string_view name, const std::string& attributes) {
    const UnicodeRegex pattern("\\b" + std::string(name) + "\\s*=\\s*[\"']([^\"']*)[\"']", Options::caseInsensitive);
    const std::optional<UnicodeRegex::Match> match = pattern.firstMatch(attributes);
    if (!match) return std::nullopt;
    return match->groups[1].text;
}

std::vector<SSMLParsedTag> parse(std::string_view text) {
    static const UnicodeRegex phoneme("<phoneme\\s+([^>]+)>([^<]*)</phoneme>", Options::caseInsensitive);
    static const UnicodeRegex sub("<sub\\s+([^>]+)>([^<]*)</sub>", Options::caseInsensitive);
    static const UnicodeRegex sayAs("<say-as\\s+([^>]+)>([^<]*)</say-as>", Options::caseInsensitive);
    std::vector<SSMLParsedTag> tags;
    const auto add = [&](const UnicodeRegex::Match& match, std::optional<SSMLParsedTag::TagType> type) {
        if (type) tags.push_back(SSMLParsedTag{std::move(*type), match.groups[0].byteBegin, match.groups[0].byteEnd});
    };
    for (const UnicodeRegex::Match& match : phoneme.findAll(text)) {
        const std::string& attributes = match.groups[1].text;
        const std::optional<std::string> ph = attribute("ph", attributes);
        add(match, ph ? std::optional<SSMLParsedTag::TagType>(SSMLParsedTag::Phoneme{
                            attribute("alphabet", attributes).value_or("ipa"), *ph, match.groups[2].text})
                      : std::nullopt);
    }
    for (const UnicodeRegex::Match& match : sub.findAll(text)) {
        const std::optional<std::string> alias = attribute("alias", match.groups[1].text);
        add(match, alias ? std::optional<SSMLParsedTag::TagType>(SSMLParsedTag::Sub{*alias, match.groups[2].text})
                         : std::nullopt);
    }
    for (const UnicodeRegex::Match& match : sayAs.findAll(text)) {
        const std::string& attributes = match.groups[1].text;
        const std::optional<std::string> interpretAs = attribute("interpret-as", attributes);
        add(match, interpretAs ? std::optional<SSMLParsedTag::TagType>(SSMLParsedTag::SayAs{
                                     *interpretAs, attribute("format", attributes), match.groups[2].text})
                               : std::nullopt);
    }
    std::stable_sort(tags.begin(), tags.end(),
                     [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.rangeBegin > b.rangeBegin; });
    return tags;
}

}  // namespace reference

struct TrickyCase {
    const char* name;
    std::string text;
};

class SSMLTagParserAgreementTest : public ::testing::TestWithParam<TrickyCase> {};

TEST_P(SSMLTagParserAgreementTest, findsWhatTheWholePatternFinds) {
    EXPECT_EQ(described(SSMLTagParser::parse(GetParam().text)), described(reference::parse(GetParam().text)));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SSMLTagParserAgreementTest,
    ::testing::Values(
        TrickyCase{"openStartTagBeforeAnElement", "<phoneme a<phoneme ph='x'>y</phoneme>"},
        TrickyCase{"openStartTagsThenAClose", "<sub a<sub b<sub alias='c'>d</sub> <sub alias='e'>f</sub>"},
        TrickyCase{"spaceThenCloseAtOnce", "<phoneme  >x</phoneme> <phoneme >y</phoneme> <sub \t>z</sub>"},
        TrickyCase{"spaceRunAtTheEnd", "<phoneme   "},
        TrickyCase{"lastSpaceIsTheAttributes", "<phoneme \u00a0\u2028>x</phoneme>"},
        TrickyCase{"endTagElsewhere", "<sub alias='a'>b</phoneme></sub> <sub alias='a'>b<i></sub>"},
        TrickyCase{"contentRunsToTheEnd", "<say-as interpret-as='digits'>12"},
        TrickyCase{"elementInsideAttributes", "<phoneme ph='a' <phoneme ph='b'>c</phoneme>"},
        TrickyCase{"nameWithoutSpace", "<phonemeph='a'>b</phoneme><sub>c</sub>"},
        TrickyCase{"casesAndFoldedLetters", "<SuB ALIAS='a'>b</sUb> <\u017Fub alias='c'>d</\u017Fub>"},
        TrickyCase{"attributesHoldingAStartTag",
                   "<sub title='a'>b</sub><sub alias='c'>d</sub> <sub x='<sub alias=\"e\">f</sub>"},
        TrickyCase{"invalidBytes", "\xff<phoneme ph='\xfe'>\xc3</phoneme>\x80<sub alias='a'>\xe2\x82</sub>"},
        TrickyCase{"everyKindNested",
                   "<sub alias='x'><say-as interpret-as='cardinal'>5</say-as></sub><phoneme ph='p'>w</phoneme>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Texts drawn from the pieces elements are made of, so open tags, stray brackets, quotes,
// Unicode spaces and invalid bytes meet in every order.
TEST(SSMLTagParserTest, agreesWithTheWholePatternOnMixedPieces) {
    const std::vector<std::string> pieces{
        "<phoneme", "<PHONEME", "<sub", "<Sub", "<say-as", "<\u017Fub", "</phoneme>", "</sub>", "</SAY-AS>", "</\u017Fub>",
        " ",        "  ",       "\t",   "\n",   "\u00a0",  "\u2028",    ">",          "<",      "'",         "\"",
        "a",        "\u00e9",   "\xff", "12",   "ph='p'",  "alphabet=\"x-sampa\"",     "alias='A'", "interpret-as=\"digits\"",
        "format='y'"};
    std::mt19937 random(20240611);
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 14);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int count = length(random); count > 0; --count) text += pieces[piece(random)];
        ASSERT_EQ(described(SSMLTagParser::parse(text)), described(reference::parse(text))) << text;
    }
}

// Start tags left open used to send the search from each of them to the ">" far away: work that
// grows with the square of the text. The work is counted, not timed. Each kind of element has two
// byte searches that only move forward, so no byte is looked at more than six times.
// The bound on the patterns' matching is one unit of the engine's work per kilobyte: over ten
// times what reading this text once costs, hundreds of times less than the search from every "<"
// took.
TEST(SSMLTagParserTest, openStartTagsAreReadInOnePass) {
    std::string text;
    while (text.size() < (1u << 16)) text += "<phoneme a<sub b<say-as c ";
    text += "> <sub alias='end'>x</sub>";
    const SearchWork before = searchWorkOnThisThread();
    const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
    const SearchWork after = searchWorkOnThisThread();
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(described(tags[0]), std::to_string(text.size() - 24) + "-" + std::to_string(text.size()) + " sub [end] [x]");
    EXPECT_LE(after.bytesScanned - before.bytesScanned, 6 * text.size());
    EXPECT_LE(after.regexSteps - before.regexSteps, text.size() / 1024);
}

}  // namespace
}  // namespace sonalith
