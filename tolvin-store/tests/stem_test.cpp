// English stemmer: every step and exception list, with stems worked out by
// hand from the Porter2 rules.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tolvin/store/stem.hpp"

namespace stem = tolvin::store::stem;

namespace {

struct Case {
  const char* word;
  const char* stem;
};

void expect_stems(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(stem::stem(c.word), c.stem) << "word: " << c.word;
}

TEST(Stem, ShortAndNonLetterWordsAreKept) {
  expect_stems({
      {"", ""},
      {"a", "a"},
      {"s", "s"},
      {"is", "is"},
      {"as", "as"},
      {"by", "by"},
      {"ys", "ys"},
      {"ss", "ss"},
      // Bytes outside a to z: digits, upper case, apostrophes, accents.
      {"mp3", "mp3"},
      {"h2o", "h2o"},
      {"running1", "running1"},
      {"Running", "Running"},
      {"RUNNING", "RUNNING"},
      {"dog's", "dog's"},
      {"don't", "don't"},
      {"caf\xc3\xa9s", "caf\xc3\xa9s"},
      {"na\xc3\xafve", "na\xc3\xafve"},
      {"\xce\xb1\xce\xb2\xce\xb3", "\xce\xb1\xce\xb2\xce\xb3"},
      {"hello world", "hello world"},
  });
  EXPECT_EQ(stem::stem(std::string_view("runs\0", 5)), std::string("runs\0", 5));
}

TEST(Stem, ThreeLetterWords) {
  expect_stems({
      {"the", "the"},
      {"was", "was"},
      {"his", "his"},
      {"its", "it"},
      {"all", "all"},
      {"ski", "ski"},
      {"bye", "bye"},
      {"eed", "eed"},
      {"sss", "sss"},
      {"axe", "axe"},
      {"owe", "owe"},
      {"awe", "awe"},
  });
}

TEST(Stem, ExceptionsChangeTheWholeWord) {
  expect_stems({
      {"skis", "ski"},
      {"skies", "sky"},
      {"dying", "die"},
      {"lying", "lie"},
      {"tying", "tie"},
      {"idly", "idl"},
      {"gently", "gentl"},
      {"ugly", "ugli"},
      {"early", "earli"},
      {"only", "onli"},
      {"singly", "singl"},
  });
}

TEST(Stem, ExceptionsKeptAsTheyAre) {
  expect_stems({
      {"sky", "sky"},
      {"news", "news"},
      {"howe", "howe"},
      {"atlas", "atlas"},
      {"cosmos", "cosmos"},
      {"bias", "bias"},
      {"andes", "andes"},
  });
}

TEST(Stem, NeighboursOfExceptionsFollowTheRules) {
  expect_stems({
      {"skiing", "ski"},
      {"biases", "bias"},
      {"lies", "lie"},
      {"dies", "die"},
      {"ties", "tie"},
      {"crying", "cri"},
  });
}

TEST(Stem, ExceptionsAfterStep1a) {
  expect_stems({
      {"inning", "inning"},
      {"outing", "outing"},
      {"canning", "canning"},
      {"herring", "herring"},
      {"earring", "earring"},
      {"proceed", "proceed"},
      {"exceed", "exceed"},
      {"succeed", "succeed"},
      // Reached only once step 1a has removed the s.
      {"innings", "inning"},
      {"outings", "outing"},
      {"herrings", "herring"},
      {"earrings", "earring"},
      {"proceeds", "proceed"},
      {"exceeds", "exceed"},
      {"succeeds", "succeed"},
      // Not in the list: the later steps run.
      {"canned", "can"},
      {"proceeding", "proceed"},
      {"exceedingly", "exceed"},
  });
}

TEST(Stem, MarkingY) {
  expect_stems({
      {"youth", "youth"},  // initial y is not a vowel for the regions
      {"yes", "yes"},      // marked initial Y is no vowel before the s
      {"boy", "boy"},
      {"boys", "boy"},
      {"toys", "toy"},
      {"say", "say"},
      {"saying", "say"},
      {"sayings", "say"},
      {"playing", "play"},
      {"played", "play"},
      {"annoyed", "annoy"},
      {"obeying", "obey"},
      {"enjoy", "enjoy"},
      {"ayy", "ayi"},  // only the y after a is marked; the last y becomes i
      {"yyy", "yyy"},  // Y y Y: the last y follows a vowel y
      {"yearly", "year"},
      {"yogi", "yogi"},
  });
}

TEST(Stem, RegionsR1AndR2) {
  expect_stems({
      {"beautiful", "beauti"},  // R1 "iful", R2 "ul"
      {"beauty", "beauti"},     // R1 "y", R2 empty
      {"beau", "beau"},         // R1 empty
      {"animadversion", "animadvers"},
      {"sprinkled", "sprinkl"},
      {"eucharist", "eucharist"},
      {"agreement", "agreement"},  // ement lies before R2: no shorter ending tried
      {"realism", "realism"},      // alism lies before R1
  });
}

TEST(Stem, SpecialPrefixesSetR1) {
  expect_stems({
      {"generously", "generous"},
      {"general", "general"},
      {"generate", "generat"},
      {"generation", "generat"},
      {"generic", "generic"},
      {"arsenic", "arsenic"},
      {"arsenal", "arsenal"},
      {"communism", "communism"},
      {"communication", "communic"},
      {"communal", "communal"},
  });
}

TEST(Stem, Step1a) {
  expect_stems({
      {"caresses", "caress"},
      {"dresses", "dress"},
      {"ponies", "poni"},
      {"species", "speci"},
      {"series", "seri"},
      {"flies", "fli"},
      {"cries", "cri"},
      {"cried", "cri"},
      {"ties", "tie"},
      {"pies", "pie"},
      {"died", "die"},
      {"lied", "lie"},
      {"tied", "tie"},
      {"caress", "caress"},
      {"press", "press"},
      {"class", "class"},
      {"bus", "bus"},
      {"focus", "focus"},
      {"corpus", "corpus"},
      {"cats", "cat"},
      {"dogs", "dog"},
      {"gas", "gas"},
      {"this", "this"},
      {"gaps", "gap"},
      {"kiwis", "kiwi"},
      {"sees", "see"},
      {"bees", "bee"},
      {"axes", "axe"},
      {"ones", "one"},
      {"uses", "use"},
      {"gases", "gase"},
  });
}

TEST(Stem, Step1bEed) {
  expect_stems({
      {"agreed", "agre"},
      {"agreedly", "agre"},
      {"feed", "feed"},    // eed before R1: nothing, and ed is not tried
      {"bleed", "bleed"},
      {"needed", "need"},
  });
}

TEST(Stem, Step1bDeletion) {
  expect_stems({
      {"plastered", "plaster"},
      {"bled", "bled"},  // no vowel before ed
      {"sing", "sing"},  // no vowel before ing
      {"thing", "thing"},
      {"string", "string"},
      {"motoring", "motor"},
      {"ending", "end"},
      {"going", "go"},
      {"being", "be"},
      {"doing", "do"},
      {"seeing", "see"},
      {"ringing", "ring"},
      {"studying", "studi"},
      {"studied", "studi"},
      {"repeatedly", "repeat"},
      {"surprisingly", "surpris"},
      {"dyed", "dy"},
  });
}

TEST(Stem, Step1bAddsEAfterAtBlIz) {
  expect_stems({
      {"conflated", "conflat"},
      {"dated", "date"},
      {"ated", "ate"},
      {"rated", "rate"},
      {"rating", "rate"},
      {"troubled", "troubl"},
      {"enabled", "enabl"},
      {"sized", "size"},
      {"realized", "realiz"},
  });
}

TEST(Stem, Step1bUndoublesTheDoubles) {
  expect_stems({
      {"hopping", "hop"},
      {"tanned", "tan"},
      {"trotted", "trot"},
      {"planned", "plan"},
      {"stopped", "stop"},
      {"dropped", "drop"},
      {"grabbed", "grab"},
      {"nodded", "nod"},
      {"begged", "beg"},
      {"hummed", "hum"},
      {"stirred", "stir"},
      {"puffed", "puf"},
      {"added", "ad"},
      // ll, ss and zz are not doubles here.
      {"falling", "fall"},
      {"hissing", "hiss"},
      {"fizzed", "fizz"},
  });
}

TEST(Stem, Step1bAddsEToShortWords) {
  expect_stems({
      {"hoping", "hope"},
      {"filing", "file"},
      {"failing", "fail"},  // ends in ail: no short syllable
      {"fixing", "fix"},    // x ends no short syllable
      {"snowing", "snow"},  // nor does w
  });
}

TEST(Stem, Step1c) {
  expect_stems({
      {"cry", "cri"},
      {"fly", "fli"},
      {"shy", "shi"},
      {"spy", "spi"},
      {"try", "tri"},
      {"fry", "fri"},
      {"why", "whi"},
      {"any", "ani"},
      {"happy", "happi"},
      {"easy", "easi"},
      {"say", "say"},  // after a vowel
      {"toy", "toy"},
  });
}

TEST(Stem, Step2) {
  expect_stems({
      {"vietnamization", "vietnam"},
      {"organization", "organ"},
      {"relational", "relat"},
      {"sensational", "sensat"},
      {"hopefulness", "hope"},
      {"callousness", "callous"},
      {"decisiveness", "decis"},
      {"effectiveness", "effect"},
      {"conditional", "condit"},
      {"traditional", "tradit"},
      {"sensibiliti", "sensibl"},
      {"probability", "probabl"},
      {"hopelessly", "hopeless"},
      {"differentli", "differ"},
      {"predication", "predic"},
      {"feudalism", "feudal"},
      {"formaliti", "formal"},
      {"analogousli", "analog"},
      {"sensitiviti", "sensit"},
      {"carefulli", "care"},
      {"carefully", "care"},
      {"valenci", "valenc"},
      {"currency", "currenc"},
      {"hesitanci", "hesit"},
      {"relevancy", "relev"},
      {"conformabli", "conform"},
      {"digitizer", "digit"},
      {"operator", "oper"},
      {"radicalli", "radic"},
      {"possibly", "possibl"},
  });
}

TEST(Stem, Step2OgiAndLi) {
  expect_stems({
      {"analogi", "analog"},
      {"apologi", "apolog"},
      {"biology", "biolog"},
      {"yogi", "yogi"},  // not after l
      {"bravely", "brave"},
      {"quickly", "quick"},
      {"softly", "soft"},
      {"kindly", "kind"},
      {"lovely", "love"},
      {"hourly", "hour"},
      {"badly", "bad"},
      {"rapidly", "rapid"},
      {"vileli", "vile"},
      {"abundantly", "abund"},
      {"daily", "daili"},    // i is no li-ending
      {"jolly", "jolli"},    // nor l
      {"deeply", "deepli"},  // nor p
  });
}

TEST(Stem, Step2FirstMatchDecidesEvenOutsideR1) {
  expect_stems({
      {"rational", "ration"},  // ational before R1; tional is not tried
      {"national", "nation"},
      {"fully", "fulli"},    // fulli before R1; li is not tried
      {"ably", "abli"},      // abli before R1
      {"station", "station"},
  });
}

TEST(Stem, Step3) {
  expect_stems({
      {"formalize", "formal"},
      {"duplicate", "duplic"},
      {"dedicate", "dedic"},
      {"electriciti", "electr"},
      {"electricity", "electr"},
      {"electrical", "electr"},
      {"critical", "critic"},
      {"goodness", "good"},
      {"kindness", "kind"},
      {"witness", "wit"},
      {"fitness", "fit"},
      {"harness", "har"},
      {"hopeful", "hope"},
      {"useful", "use"},
      {"beautiful", "beauti"},
      {"ful", "ful"},
      {"derivative", "deriv"},  // ative in R2
      {"native", "nativ"},      // ative before R2
      {"realize", "realiz"},    // alize before R1
  });
}

TEST(Stem, Step4) {
  expect_stems({
      {"replacement", "replac"},
      {"allowance", "allow"},
      {"performance", "perform"},
      {"inference", "infer"},
      {"difference", "differ"},
      {"adjustable", "adjust"},
      {"available", "avail"},
      {"defensible", "defens"},
      {"adjustment", "adjust"},
      {"government", "govern"},
      {"irritant", "irrit"},
      {"important", "import"},
      {"dependent", "depend"},
      {"different", "differ"},
      {"criticism", "critic"},
      {"activate", "activ"},
      {"angulariti", "angular"},
      {"homologous", "homolog"},
      {"dangerous", "danger"},
      {"effective", "effect"},
      {"bowdlerize", "bowdler"},
      {"revival", "reviv"},
      {"airliner", "airlin"},
      {"computer", "comput"},
      {"gyroscopic", "gyroscop"},
      {"electronic", "electron"},
  });
}

TEST(Stem, Step4EndingsBeforeR2Stay) {
  expect_stems({
      {"agreement", "agreement"},
      {"balance", "balanc"},  // ance stays, step 5 takes the e
      {"possible", "possibl"},
      {"nervous", "nervous"},
      {"massive", "massiv"},
      {"formal", "formal"},
      {"basic", "basic"},
      {"communism", "communism"},
  });
}

TEST(Stem, Step4Ion) {
  expect_stems({
      {"adoption", "adopt"},
      {"decision", "decis"},
      {"position", "posit"},
      {"animadversion", "animadvers"},
      {"opinion", "opinion"},    // n before ion
      {"champion", "champion"},  // p before ion, and before R2
      {"vision", "vision"},      // before R2
      {"nation", "nation"},
  });
}

TEST(Stem, Step5) {
  expect_stems({
      {"probate", "probat"},  // e in R2
      {"rate", "rate"},       // in R1 after a short syllable
      {"cease", "ceas"},      // in R1, no short syllable
      {"house", "hous"},
      {"little", "littl"},
      {"college", "colleg"},
      {"trouble", "troubl"},
      {"here", "here"},
      {"there", "there"},
      {"where", "where"},
      {"home", "home"},
      {"fire", "fire"},
      {"skate", "skate"},
      {"shoe", "shoe"},    // e before R1
      {"crowe", "crow"},   // w ends no short syllable
      {"state", "state"},
      {"controll", "control"},  // ll in R2
      {"install", "instal"},
      {"windfall", "windfal"},
      {"roll", "roll"},   // l before R2
      {"spell", "spell"},
      {"skill", "skill"},
  });
}

TEST(Stem, ShortWord) {
  struct ShortCase {
    const char* text;
    std::size_t r1;
    bool is_short;
  };
  const std::vector<ShortCase> cases = {
      {"bed", 3, true},    {"shed", 4, true},   {"shred", 5, true},  {"hop", 3, true},
      {"at", 2, true},     {"ax", 2, true},     {"ow", 2, true},     {"embed", 5, true},
      {"hop", 2, false},   // R1 not at the end
      {"bead", 4, false},  {"embed", 2, false}, {"beds", 4, false},  {"hoop", 4, false},
      {"bow", 3, false},   {"box", 3, false},   {"saY", 3, false},   {"ba", 2, false},
      {"a", 1, false},     {"by", 2, false},
  };
  for (const auto& c : cases) {
    stem::Word w{c.text, c.r1, c.r1};
    EXPECT_EQ(stem::is_short(w, c.r1), c.is_short) << c.text << " R1=" << c.r1;
  }
}

TEST(Stem, ReplaceIn) {
  struct ReplaceCase {
    const char* text;
    const char* suffix;
    const char* replacement;
    std::size_t region;
    const char* result;
  };
  const std::vector<ReplaceCase> cases = {
      {"national", "ational", "ate", 1, "nate"},     // suffix starts at the region
      {"national", "ational", "ate", 0, "nate"},
      {"national", "ational", "ate", 2, "national"},  // starts before the region
      {"national", "tional", "tion", 2, "nation"},
      {"national", "al", "", 6, "nation"},
      {"national", "al", "", 7, "national"},
      {"national", "ism", "", 0, "national"},  // not an ending of the word
      {"al", "al", "", 0, ""},
      {"al", "national", "x", 0, "al"},  // suffix longer than the word
      {"hopefulli", "fulli", "ful", 4, "hopeful"},
      {"valenci", "enci", "ence", 3, "valence"},
      {"saY", "", "s", 3, "saYs"},
  };
  for (const auto& c : cases) {
    stem::Word w{c.text, 0, 0};
    stem::replace_in(w, c.suffix, c.replacement, c.region);
    EXPECT_EQ(w.text, c.result) << c.text << " -" << c.suffix << " +" << c.replacement << " @" << c.region;
  }
}

TEST(Stem, FinishUnmarksY) {
  EXPECT_EQ(stem::finish(stem::Word{"saY", 3, 3}), "say");
  EXPECT_EQ(stem::finish(stem::Word{"YoYo", 2, 4}), "yoyo");
  EXPECT_EQ(stem::finish(stem::Word{"ayi", 2, 3}), "ayi");
  stem::Word w{"boY", 3, 3};
  EXPECT_EQ(stem::finish(w), "boy");
  EXPECT_EQ(w.text, "boY");  // the const overload leaves the word alone
}

TEST(Stem, FortyLetterWords) {
  // The analyzer hands at most 40 bytes; the stemmer needs no more.
  std::string walk;
  for (int i = 0; i < 9; ++i) walk += "walk";
  EXPECT_EQ(stem::stem(walk + "ings"), walk);
  EXPECT_EQ(stem::stem(std::string(40, 'b')), std::string(40, 'b'));
  EXPECT_EQ(stem::stem(std::string(40, 'a')), std::string(40, 'a'));
}

TEST(Stem, StemsAreNeverLongerAndStayLowerCase) {
  std::mt19937 rng(20241218);
  // Letters weighted towards the endings the steps look for.
  const std::string letters = "abcdefghijklmnopqrstuvwxyzaeiouyeeilnsstlyingedness";
  std::uniform_int_distribution<std::size_t> len(1, 40), pick(0, letters.size() - 1);
  for (int n = 0; n < 20000; ++n) {
    std::string word;
    for (std::size_t k = len(rng); k > 0; --k) word.push_back(letters[pick(rng)]);
    std::string s = stem::stem(word);
    ASSERT_LE(s.size(), word.size()) << word;
    ASSERT_FALSE(s.empty()) << word;
    for (char c : s) ASSERT_TRUE(c >= 'a' && c <= 'z') << word << " -> " << s;
  }
}

}  // namespace
