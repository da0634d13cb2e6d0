// The word tables of the ambiguity and homophone rules.
#include "formatting/word_tables.hpp"

namespace quillo::formatting {
namespace {

// The count of 2 marks the third slot, an empty view, as unused. A reader must go by the count, or
// an empty string would pass for a spelling of the word.
constexpr HomophoneGroup group(std::string_view a, std::string_view b) { return {{a, b, {}}, 2}; }
constexpr HomophoneGroup group(std::string_view a, std::string_view b, std::string_view c) {
  return {{a, b, c}, 3};
}

// Rows are lower case, so a word has to be lower-cased before it is looked up. A word may stand in
// more than one row: "read" is paired with "reed" and with "red", "our" with "hour" and with
// "are", "sew" with "so" and with "sow", and "need" with "knead" and with "kneed". A search that
// stops at the first row therefore sees only part of the alternatives. "a lot" and "all ready"
// contain a space, so no single token cut at whitespace can equal them. Some rows, such as "of"
// and "have" or "type" and "typo", pair words that are confused without sounding alike.
constexpr HomophoneGroup homophone_groups[] = {
    group("their", "there", "they're"),
    group("your", "you're"),
    group("its", "it's"),
    group("whose", "who's"),
    group("were", "we're"),
    group("to", "too", "two"),
    group("won", "one"),
    group("for", "four", "fore"),
    group("ate", "eight"),
    group("know", "no"),
    group("knew", "new", "gnu"),
    group("not", "knot"),
    group("affect", "effect"),
    group("accept", "except"),
    group("than", "then"),
    group("weather", "whether"),
    group("which", "witch"),
    group("right", "write", "rite"),
    group("read", "reed"),
    group("red", "read"),
    group("hear", "here"),
    group("sea", "see"),
    group("be", "bee"),
    group("by", "buy", "bye"),
    group("hi", "high"),
    group("so", "sew"),
    group("through", "threw"),
    group("would", "wood"),
    group("our", "hour"),
    group("eye", "i"),
    group("bare", "bear"),
    group("pair", "pare", "pear"),
    group("peace", "piece"),
    group("wait", "weight"),
    group("way", "weigh"),
    group("weak", "week"),
    group("wear", "where", "ware"),
    group("whole", "hole"),
    group("role", "roll"),
    group("soul", "sole"),
    group("son", "sun"),
    group("some", "sum"),
    group("steal", "steel"),
    group("tail", "tale"),
    group("waist", "waste"),
    group("rain", "reign", "rein"),
    group("raise", "raze", "rays"),
    group("real", "reel"),
    group("road", "rode", "rowed"),
    group("sail", "sale"),
    group("scene", "seen"),
    group("sent", "cent", "scent"),
    group("sight", "site", "cite"),
    group("stair", "stare"),
    group("stake", "steak"),
    group("suite", "sweet"),
    group("throne", "thrown"),
    group("tide", "tied"),
    group("toe", "tow"),
    group("vain", "vane", "vein"),
    group("vale", "veil"),
    group("wail", "whale"),
    group("war", "wore"),
    group("warn", "worn"),
    group("we", "wee"),
    group("meat", "meet", "mete"),
    group("made", "maid"),
    group("mail", "male"),
    group("main", "mane"),
    group("morning", "mourning"),
    group("passed", "past"),
    group("plain", "plane"),
    group("pray", "prey"),
    group("principal", "principle"),
    group("profit", "prophet"),
    group("brake", "break"),
    group("board", "bored"),
    group("born", "borne"),
    group("boulder", "bolder"),
    group("bread", "bred"),
    group("cell", "sell"),
    group("cereal", "serial"),
    group("chord", "cord"),
    group("clause", "claws"),
    group("coarse", "course"),
    group("complement", "compliment"),
    group("council", "counsel"),
    group("creek", "creak"),
    group("current", "currant"),
    group("dear", "deer"),
    group("die", "dye"),
    group("dual", "duel"),
    group("fair", "fare"),
    group("feat", "feet"),
    group("find", "fined"),
    group("flair", "flare"),
    group("flea", "flee"),
    group("flour", "flower"),
    group("forth", "fourth"),
    group("foul", "fowl"),
    group("gait", "gate"),
    group("groan", "grown"),
    group("guessed", "guest"),
    group("hair", "hare"),
    group("hall", "haul"),
    group("heal", "heel"),
    group("heard", "herd"),
    group("hoard", "horde"),
    group("idle", "idol"),
    group("jam", "jamb"),
    group("knead", "need"),
    group("knight", "night"),
    group("lain", "lane"),
    group("lead", "led"),
    group("leak", "leek"),
    group("lessen", "lesson"),
    group("loan", "lone"),
    group("medal", "meddle"),
    group("miner", "minor"),
    group("missed", "mist"),
    group("moose", "mousse"),
    group("muscle", "mussel"),
    group("naval", "navel"),
    group("none", "nun"),
    group("oar", "ore", "or"),
    group("pail", "pale"),
    group("pain", "pane"),
    group("peak", "peek", "pique"),
    group("peal", "peel"),
    group("pedal", "peddle"),
    group("poll", "pole"),
    group("poor", "pour", "pore"),
    group("practice", "practise"),
    group("presence", "presents"),
    group("rack", "wrack"),
    group("rap", "wrap"),
    group("ring", "wring"),
    group("root", "route"),
    group("rose", "rows"),
    group("rung", "wrung"),
    group("seam", "seem"),
    group("shear", "sheer"),
    group("slay", "sleigh"),
    group("soar", "sore"),
    group("staid", "stayed"),
    group("stationary", "stationery"),
    group("straight", "strait"),
    group("tea", "tee"),
    group("team", "teem"),
    group("tear", "tier"),
    group("wade", "weighed"),
    group("waive", "wave"),
    group("cache", "cash"),
    group("byte", "bite"),
    group("login", "log-in"),
    group("patience", "patients"),
    group("statue", "statute"),
    group("elicit", "illicit"),
    group("descent", "dissent"),
    group("discrete", "discreet"),
    group("allot", "a lot"),
    group("aloud", "allowed"),
    group("already", "all ready"),
    group("altar", "alter"),
    group("ant", "aunt"),
    group("aisle", "isle"),
    group("berry", "bury"),
    group("blew", "blue"),
    group("bawl", "ball"),
    group("billed", "build"),
    group("capital", "capitol"),
    group("carat", "carrot", "caret"),
    group("chili", "chilly"),
    group("crews", "cruise"),
    group("do", "dew", "due"),
    group("earn", "urn"),
    group("ewe", "you", "yew"),
    group("flex", "flecks"),
    group("grate", "great"),
    group("grays", "graze"),
    group("hangar", "hanger"),
    group("kernel", "colonel"),
    group("knave", "nave"),
    group("liar", "lyre"),
    group("links", "lynx"),
    group("manner", "manor"),
    group("marshal", "martial"),
    group("moan", "mown"),
    group("paws", "pause"),
    group("peer", "pier"),
    group("phase", "faze"),
    group("pi", "pie"),
    group("place", "plaice"),
    group("praise", "prays", "preys"),
    group("review", "revue"),
    group("sow", "sew"),
    group("sighed", "side"),
    group("sighs", "size"),
    group("sleight", "slight"),
    group("tacks", "tax"),
    group("taught", "taut"),
    group("whet", "wet"),
    group("yoke", "yolk"),
    group("moral", "morale"),
    group("lose", "loose"),
    group("losing", "loosing"),
    group("lets", "let's"),
    group("ought", "aught"),
    group("conscience", "conscious"),
    group("disc", "disk"),
    group("while", "wile"),
    group("since", "sense"),
    group("higher", "hire"),
    group("are", "our"),
    group("affects", "effects"),
    group("minuets", "minutes"),
    group("insure", "ensure"),
    group("sine", "sign"),
    group("ours", "hours"),
    group("precede", "proceed"),
    group("of", "have"),
    group("cant", "can't"),
    group("sequel", "sql"),
    group("kneed", "need"),
    group("type", "typo"),
    group("a", "an"),
};

// This list can't be derived from the groups above: "knights", "nights" and "knots" stand here but
// in no group, while many grouped words, such as "sail", are absent here. A change to one table
// has to be weighed for the other by hand. All the words of the nine families that
// resolve_homophone settles are present, along with further ones such as "brake" and "morale".
constexpr std::string_view known_homophones[] = {
    "knight",     "knights",   "night",  "nights", "knot",   "knots",   "not",     "sum",    "some",
    "won",        "one",       "know",   "no",     "right",  "write",   "rite",    "their",  "there",
    "they're",    "your",      "you're", "its",    "it's",   "weather", "whether", "hear",   "here",
    "brake",      "break",     "peace",  "piece",  "bear",   "bare",    "affect",  "effect", "accept",
    "except",     "mail",      "male",   "flour",  "flower", "to",      "too",     "two",    "do",
    "dew",        "due",       "review", "revue",  "than",   "then",    "were",    "we're",  "whose",
    "who's",      "our",       "hour",   "which",  "witch",  "for",     "four",    "fore",   "by",
    "buy",        "bye",       "lose",   "loose",  "moral",  "morale",  "lets",    "let's",  "are",
    "conscience", "conscious",
};
// Plurals are separate entries, since nothing here derives them: "step" and "steps" are both
// listed, but "room", "port" and "chapter" only in the singular. "item" is here while "items" is
// among the number units below, so the two forms fall into different lists. "tier" and "phase" are
// themselves members of homophone groups.
constexpr std::string_view numbered_nouns[] = {
    "step",   "steps",   "page", "pages", "tier",   "tiers",   "version",  "versions",   "column",  "columns",
    "option", "options", "line", "lines", "figure", "figures", "category", "categories", "sprint",  "sprints",
    "item",   "number",  "room", "port",  "level",  "phase",   "round",    "chapter",    "section", "part",
};
// Besides true units this holds words such as "more", "staging" and "production", so membership
// alone does not prove that a quantity is meant. Entries run from short to long, not
// alphabetically, as in the lists down to right_next; a binary search would miss words.
constexpr std::string_view number_units[] = {
    "gb",         "mb",          "kb",           "tb",        "days",      "gpus",      "cpus",
    "rows",       "pods",        "more",         "hours",     "weeks",     "years",     "nines",
    "items",      "nodes",       "times",        "months",    "copies",    "shards",    "seconds",
    "minutes",    "servers",     "workers",      "threads",   "retries",   "entries",   "records",
    "million",    "hundred",     "billion",      "staging",   "percent",   "replicas",  "requests",
    "attempts",   "thousand",    "gigabytes",    "megabytes", "kilobytes", "instances", "databases",
    "production", "connections", "milliseconds",
};
// The entries are single words, so a phrase such as "at least" is represented by its last word,
// "least". Verb forms are listed one by one: "need" and "needs", "have", "has" and "had".
constexpr std::string_view quantity_words[] = {
    "are",   "has",   "had",   "max",     "min",     "have",    "need",    "over",    "needs",
    "about", "least", "under", "exactly", "roughly", "maximum", "minimum", "between", "approximately",
};
// Compared with the word after "to", "too" or "two": "to many" gives "too" because "many" is
// listed. A following word that is not listed leaves the choice open, so each addition here turns
// more cases into "too".
constexpr std::string_view degree[] = {
    "few",  "big",  "low",   "many",  "much",  "late",  "long",    "slow",      "fast",       "high",
    "hard", "easy", "early", "short", "often", "small", "complex", "expensive", "aggressive",
};
// Words that follow "it's" rather than the possessive: "its been" gives "it's". There is no
// opposite list for "its", so "its name" stays undecided instead of being confirmed.
constexpr std::string_view its_next[] = {
    "a",       "an",      "so",      "the",     "not",      "too",      "been",      "just",
    "very",    "also",    "time",    "okay",    "fine",     "done",     "hard",      "easy",
    "going",   "still",   "ready",   "clear",   "worse",    "really",   "better",    "already",
    "working", "running", "failing", "causing", "possible", "blocking", "important",
};
// Works like the list for "it's": "your welcome" gives "you're", while "your report" is left
// undecided because "report" is not listed. Only the contraction can be chosen from this list.
constexpr std::string_view youre_next[] = {
    "a",     "an",     "so",     "not",    "the",     "all",     "too",
    "also",  "just",   "very",   "going",  "doing",   "right",   "still",
    "being", "making", "trying", "really", "getting", "welcome", "already",
};
// Looked up before there_prev, so a match here settles the word without the preceding word being
// considered: "there getting" gives "they're". That precedence has to be kept in mind when a word
// is added.
constexpr std::string_view theyre_next[] = {
    "a",     "an",    "so",    "not",   "all",    "the",    "too",    "also",   "just",    "very",    "going",
    "doing", "still", "quite", "being", "coming", "making", "trying", "really", "getting", "already",
};
// Compared with the word before, and only when the following word has not already settled on
// "they're". "over their" followed by an unlisted word gives "there".
constexpr std::string_view there_prev[] = {
    "is", "go", "are", "was", "out", "get", "got", "were", "over", "went", "right",
};
// This list is tried before were_prev, so the following word outranks the preceding one. "were
// planning" gives "we're" when that spelling is a candidate.
constexpr std::string_view were_next[] = {
    "not",     "all",     "also",     "just",     "done",     "going",     "doing",     "still",
    "ready",   "using",   "gonna",    "making",   "trying",   "getting",   "already",   "looking",
    "working", "running", "planning", "shipping", "freezing", "launching", "deploying",
};
// Reached only when the following word did not yield "we're". In "they we're late", "late" is not
// in were_next, so "they" decides and the result is "were".
constexpr std::string_view were_prev[] = {
    "we", "you", "who", "they", "that", "which", "tests", "things", "issues", "changes", "servers",
};
// "whose responsible" gives "who's". As with "its" and "your", the possessive has no list of its
// own, so "whose turn" stays undecided.
constexpr std::string_view whos_next[] = {
    "a",    "an",    "in",    "on",      "at",      "the",     "not",      "been",     "that",
    "this", "going", "doing", "working", "running", "leading", "handling", "managing", "responsible",
};
// Compared with the word before "than" or "then": "faster then" gives "than". "rather" and "other"
// are no comparatives but take "than" in the same way. No word is shared with then_prev, so the
// order of those two lookups does not affect the result; an entry added to both would make it
// matter.
constexpr std::string_view comparatives[] = {
    "more",   "less",   "worse",  "lower",   "fewer",   "other",   "later",   "newer",
    "older",  "better", "faster", "slower",  "higher",  "larger",  "bigger",  "longer",
    "easier", "harder", "rather", "smaller", "greater", "shorter", "earlier",
};
// "and than" gives "then". The word after is not consulted for this family, so a sentence opening
// with "then" has no preceding word and stays undecided.
constexpr std::string_view then_prev[] = {
    "if", "ok", "by", "and", "but", "now", "okay", "well", "first", "third", "right", "second",
};
// Negated forms are stored with their apostrophe, which survives normalisation because only
// punctuation at the end of a token is removed. "don't no" therefore matches "don't" and gives
// "know".
constexpr std::string_view know_prev[] = {
    "i",    "we",   "to",    "do",    "you",   "not",   "did",    "can",    "they",
    "will", "does", "don't", "would", "could", "can't", "didn't", "should", "doesn't",
};
// The second chance for "know", used when the word before did not decide: "users no why" gives
// "know" through "why".
constexpr std::string_view know_next[] = {
    "if", "how", "why", "the", "who", "what", "that", "when", "about", "where", "whether",
};
// Tried last for this family, after both lists for "know". "know problem" at the start of a text
// gives "no", as there is no preceding word to match.
constexpr std::string_view no_next[] = {
    "way",    "one",    "more",   "idea",    "need",    "luck",    "doubt",   "thanks",   "change",
    "reason", "matter", "longer", "problem", "worries", "working", "revenue", "progress",
};
// Objects and particles that follow the verb: "please right code" gives "write". No entry is
// shared with right_next, so a following word points to one spelling at most.
constexpr std::string_view write_next[] = {
    "a",    "me",   "an",   "my",   "it",   "up",   "the",  "his",   "her",   "our",   "out",
    "your", "this", "that", "some", "down", "code", "docs", "their", "about", "tests",
};
// Consulted only when neither write_next nor a preceding "to" has settled on "write": "write away"
// gives "right".
constexpr std::string_view right_next[] = {
    "now", "away", "here", "there", "after", "before",
};

// Homophones map to the same digit as the real number word: "won" gives 1, "to" and "too" give 2,
// "for" and "fore" give 4, "ate" gives 8. The table knows no context, so whoever uses it must
// first establish that a number is meant, or an ordinary "for" becomes 4. The digits are text
// because "ten" needs two characters. There is no entry for zero or for anything above ten.
constexpr NumberWordDigit number_word_digits[] = {
    {"one", "1"}, {"won", "1"},   {"to", "2"},   {"too", "2"},  {"two", "2"}, {"three", "3"},
    {"for", "4"}, {"four", "4"},  {"fore", "4"}, {"five", "5"}, {"six", "6"}, {"seven", "7"},
    {"ate", "8"}, {"eight", "8"}, {"nine", "9"}, {"ten", "10"},
};

// Longer suffixes come first, so a walk from the front meets the longest match: "workers" ends in
// "ers", "er" plus "s" and plain "s", and "ers" is found first. Moving "s" forward would hide
// "ers", "ies" and "es" from such a walk.
constexpr std::string_view inflection_suffixes[] = {"ers", "ing", "ies", "ed", "er", "ly", "es", "s"};

}  // namespace

// The span refers to the array above, which has static storage and so stays valid for the whole
// run. constinit makes the compiler reject any initialiser that would have to run at startup, so
// static objects in other source files can read the table whatever the initialisation order. The
// length is taken from the array, so a new row needs no count to be adjusted.
constinit const std::span<const HomophoneGroup> HOMOPHONE_GROUPS{homophone_groups};
constinit const std::span<const NumberWordDigit> NUMBER_WORD_DIGITS{number_word_digits};
constinit const WordList INFLECTION_SUFFIXES{inflection_suffixes};
constinit const WordList KNOWN_HOMOPHONES{known_homophones};
constinit const WordList NUMBERED_NOUNS{numbered_nouns};
constinit const WordList NUMBER_UNITS{number_units};
constinit const WordList QUANTITY_WORDS{quantity_words};
// From here to the end are the lists that resolve_homophone reads. Those ending in _NEXT are
// compared with the word after the ambiguous one, those ending in _PREV with the word before;
// DEGREE belongs to the first kind and COMPARATIVES to the second.
constinit const WordList DEGREE{degree};
constinit const WordList ITS_NEXT{its_next};
constinit const WordList YOURE_NEXT{youre_next};
constinit const WordList THEYRE_NEXT{theyre_next};
constinit const WordList THERE_PREV{there_prev};
constinit const WordList WERE_NEXT{were_next};
constinit const WordList WERE_PREV{were_prev};
constinit const WordList WHOS_NEXT{whos_next};
constinit const WordList COMPARATIVES{comparatives};
constinit const WordList THEN_PREV{then_prev};
constinit const WordList KNOW_PREV{know_prev};
constinit const WordList KNOW_NEXT{know_next};
constinit const WordList NO_NEXT{no_next};
constinit const WordList WRITE_NEXT{write_next};
constinit const WordList RIGHT_NEXT{right_next};

}  // namespace quillo::formatting
