// Table-driven command grammar: tokeniser, word and switch matching, and the match state.
//
// Four tokeniser states take part in a match: the input line, the template text of the entry being
// tried, a look-ahead copy of the input (a switch peeks at the word after it for its value), and the
// switch template being tried. Each holds its own copy of the text being split, so a text that does not
// fit that copy is refused as a whole before any word is taken from it.

#include "common/command_grammar.h"

#include <array>
#include <cstring>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

namespace {

// Results of `MatchWord`.
enum WordResult { WORD_REST_ACCEPTED = 1, WORD_MISMATCH = 2, WORD_MATCH = 3 };

// Results of `MatchTemplate`.
enum TemplateResult { TEMPLATE_MATCH = 1, TEMPLATE_MISMATCH = 2, TEMPLATE_NO_TOKEN = -2 };

struct TokenState {
  WCHAR text[COMMAND_LINE_CHARS];   // copy of the text being split
  size_t cursor;                    // next character of `text` to look at
  WCHAR token[COMMAND_LINE_CHARS];  // the current token
  bool quoted;                      // the current token was written in double quotes
};

struct RecordedSwitch {
  std::u16string name;                  // the template's name pattern without '*' and ':'
  std::optional<std::u16string> value;  // none for a flag
};

struct MatchState {
  std::array<std::optional<std::u16string>, COMMAND_PARAMETER_SLOTS> parameters;
  std::vector<RecordedSwitch> switches;  // at most COMMAND_MAX_SWITCHES
};

MatchState g_match;
TokenState g_input;
TokenState g_template;
TokenState g_lookahead;
TokenState g_switch;

bool IsWhiteSpace(WCHAR c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

WCHAR FoldCase(WCHAR c) {
  wint_t upper = std::towupper(static_cast<wint_t>(c));
  return upper <= 0xFFFF ? static_cast<WCHAR>(upper) : c;
}

size_t TextLength(const WCHAR* text) { return std::char_traits<char16_t>::length(text); }

// Length of `text`, looking at no more than `limit` characters; `limit` when it is that long or longer.
size_t BoundedLength(const WCHAR* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

bool FitsTokenState(const WCHAR* text) { return BoundedLength(text, COMMAND_LINE_CHARS) < COMMAND_LINE_CHARS; }

// Starts splitting `text`. False, and the state holds no text, when `text` does not fit the copy.
bool BeginTokens(TokenState& state, const WCHAR* text) {
  state.cursor = 0;
  state.token[0] = 0;
  state.quoted = false;
  size_t n = text ? BoundedLength(text, COMMAND_LINE_CHARS) : 0;
  if (n >= COMMAND_LINE_CHARS) {
    state.text[0] = 0;
    return false;
  }
  std::memcpy(state.text, text, n * sizeof(WCHAR));
  state.text[n] = 0;
  return true;
}

// The next token of `state`, or NULL at the end of its text. The token stays valid until the next call
// on the same state.
const WCHAR* NextToken(TokenState& state) {
  // Invariant: `text` holds fewer than COMMAND_LINE_CHARS characters, so any token of it fits `token`.
  const WCHAR* text = state.text;
  size_t i = state.cursor;
  while (text[i] != 0 && IsWhiteSpace(text[i])) ++i;
  if (text[i] == 0) {
    state.cursor = i;
    state.quoted = false;
    return nullptr;
  }
  size_t n = 0;
  if (text[i] == u'"') {
    // A quoted token runs to the closing quote or the end of the text; the quotes are not part of it.
    ++i;
    while (text[i] != 0 && text[i] != u'"') state.token[n++] = text[i++];
    if (text[i] == u'"') ++i;
    state.quoted = true;
  } else {
    // A ':' ends the token it belongs to; a '/' starts a new one.
    while (text[i] != 0 && !IsWhiteSpace(text[i])) {
      WCHAR c = text[i];
      if (c == u'/' && n > 0) break;
      state.token[n++] = c;
      ++i;
      if (c == u':') break;
    }
    state.quoted = false;
  }
  state.token[n] = 0;
  state.cursor = i;
  return state.token;
}

// Compares an input word with a keyword pattern without regard to case. '*' in the pattern marks the
// shortest accepted abbreviation; '&' accepts whatever follows. A word that ends in ':' matches an
// abbreviated value-switch pattern ("NOD:" matches "NOD*E:").
int MatchWord(const WCHAR* word, const WCHAR* pattern) {
  if (word == nullptr && pattern == nullptr) return WORD_REST_ACCEPTED;
  if (word == nullptr || pattern == nullptr) return WORD_MISMATCH;
  const WCHAR* w = word;
  const WCHAR* p = pattern;
  bool abbreviationPassed = false;
  while (*w != 0 && *p != 0) {
    if (FoldCase(*w) == FoldCase(*p)) {
      ++w;
      ++p;
    } else if (*p == u'*') {
      abbreviationPassed = true;
      ++p;
    } else if (*p == u'&') {
      return WORD_REST_ACCEPTED;
    } else {
      bool patternTakesValue = pattern[TextLength(pattern) - 1] == u':';
      return abbreviationPassed && *w == u':' && patternTakesValue ? WORD_MATCH : WORD_MISMATCH;
    }
  }
  if (*p == u'&') return WORD_REST_ACCEPTED;
  if (*w == 0 && (*p == 0 || *p == u'*' || abbreviationPassed)) return WORD_MATCH;
  return WORD_MISMATCH;
}

// An optional '+' or '-', then decimal digits only (a sign alone passes).
bool IsSignedInteger(const WCHAR* text) {
  if (*text == u'+' || *text == u'-') ++text;
  for (; *text != 0; ++text) {
    if (*text < u'0' || *text > u'9') return false;
  }
  return true;
}

// Decimal digits and at most one '.'; no sign.
bool IsDecimalNumber(const WCHAR* text) {
  int points = 0;
  for (; *text != 0; ++text) {
    if (*text == u'.') {
      if (++points > 1) return false;
    } else if (*text < u'0' || *text > u'9') {
      return false;
    }
  }
  return true;
}

// Reads the slot number of a parameter word: decimal digits only, at most 31.
bool ParseSlotNumber(const WCHAR* digits, ULONG* slot) {
  if (*digits == 0) return false;
  ULONG value = 0;
  for (; *digits != 0; ++digits) {
    if (*digits < u'0' || *digits > u'9') return false;
    value = value * 10 + static_cast<ULONG>(*digits - u'0');
    if (value >= COMMAND_PARAMETER_SLOTS) return false;  // also keeps the sum from overflowing
  }
  *slot = value;
  return true;
}

// Fills the slot that the parameter word `word` ("%s0", "%d3", "%f1") names with `token` when the token
// is of the word's kind.
bool MatchParameter(const WCHAR* token, const WCHAR* word) {
  WCHAR kind = word[1];
  if (kind != u's' && kind != u'd' && kind != u'f') return false;
  ULONG slot = 0;
  if (!ParseSlotNumber(word + 2, &slot)) return false;
  if (*token == 0) return false;
  if (kind == u'd' && !IsSignedInteger(token)) return false;
  if (kind == u'f' && !IsDecimalNumber(token)) return false;
  g_match.parameters[slot] = std::u16string(token);
  return true;
}

// Whether a switch value fits the value kind of its template ("%s", "%d", "%f", or a keyword).
bool ValueFitsKind(const WCHAR* value, const WCHAR* kind) {
  if (kind[0] != u'%') return MatchWord(value, kind) != WORD_MISMATCH;
  switch (kind[1]) {
    case u's': return true;
    case u'd': return IsSignedInteger(value);
    case u'f': return IsDecimalNumber(value);
    default: return false;
  }
}

// The name a switch is recorded under: its template's name pattern without '*' and ':'.
std::u16string StripSwitchName(const WCHAR* pattern) {
  std::u16string name;
  for (; *pattern != 0; ++pattern) {
    if (*pattern != u'*' && *pattern != u':') name.push_back(*pattern);
  }
  return name;
}

// Tries one switch template on the switch text (the input word without its '/'). On a match the
// switch is recorded and, when the text ends with ':', the look-ahead word is used up as its value.
bool MatchSwitchTemplate(const WCHAR* switchText, const WCHAR* switchTemplate) {
  if (switchTemplate == nullptr) return false;
  g_lookahead = g_input;
  const WCHAR* lookahead = NextToken(g_lookahead);

  if (!BeginTokens(g_switch, switchTemplate)) return false;
  const WCHAR* namePattern = NextToken(g_switch);
  if (namePattern == nullptr) return false;
  WCHAR name[COMMAND_LINE_CHARS];
  std::memcpy(name, namePattern, (TextLength(namePattern) + 1) * sizeof(WCHAR));
  if (MatchWord(switchText, name) != WORD_MATCH) return false;

  std::optional<std::u16string> value;
  size_t nameLength = TextLength(name);
  if (nameLength > 0 && name[nameLength - 1] == u':') {
    const WCHAR* kind = NextToken(g_switch);
    if (lookahead == nullptr || kind == nullptr || !ValueFitsKind(lookahead, kind)) return false;
    value = std::u16string(lookahead);
  }
  // A line with more switches than the state records matches no template.
  if (g_match.switches.size() >= COMMAND_MAX_SWITCHES) return false;
  g_match.switches.push_back(RecordedSwitch{StripSwitchName(name), std::move(value)});

  size_t textLength = TextLength(switchText);
  if (textLength > 0 && switchText[textLength - 1] == u':') g_input = g_lookahead;
  return true;
}

// The first of the entry's switch templates that takes the switch decides; none is a mismatch.
bool MatchSwitch(const WCHAR* switchText, const CommandTemplate& entry) {
  if (entry.switchTemplates == nullptr) return false;
  for (ULONG i = 0; i < entry.switchCount; ++i) {
    if (MatchSwitchTemplate(switchText, entry.switchTemplates[i])) return true;
  }
  return false;
}

// Matches the whole line against one entry. Switches use up no template word, so they may stand
// anywhere in the line.
int MatchTemplate(const WCHAR* line, const CommandTemplate& entry) {
  if (!BeginTokens(g_input, line)) return TEMPLATE_MISMATCH;
  const WCHAR* token = NextToken(g_input);
  if (token == nullptr) return TEMPLATE_NO_TOKEN;

  const WCHAR* word = nullptr;
  if (entry.templateText != nullptr) {
    if (!BeginTokens(g_template, entry.templateText)) return TEMPLATE_MISMATCH;
    word = NextToken(g_template);
  }

  while (token != nullptr) {
    if (token[0] == u'/' && !g_input.quoted) {
      if (!MatchSwitch(token + 1, entry)) return TEMPLATE_MISMATCH;
    } else if (word != nullptr && word[0] == u'%') {
      if (!MatchParameter(token, word)) return TEMPLATE_MISMATCH;
      word = NextToken(g_template);
    } else {
      int result = MatchWord(token, word);
      if (result == WORD_REST_ACCEPTED) return TEMPLATE_MATCH;
      if (result == WORD_MISMATCH) return TEMPLATE_MISMATCH;
      word = NextToken(g_template);
    }
    token = NextToken(g_input);
  }
  // Every template word left over lacks its input word.
  return word == nullptr ? TEMPLATE_MATCH : TEMPLATE_MISMATCH;
}

void ResetMatch() {
  for (auto& slot : g_match.parameters) slot.reset();
  g_match.switches.clear();
}

const RecordedSwitch* FindSwitch(const WCHAR* name) {
  for (const RecordedSwitch& recorded : g_match.switches) {
    if (MatchWord(recorded.name.c_str(), name) != WORD_MISMATCH) return &recorded;
  }
  return nullptr;
}

}  // namespace

int MatchCommand(const WCHAR* line, const CommandTable* table) {
  ResetMatch();
  if (line == nullptr) return COMMAND_EMPTY_LINE;
  // A line that does not fit the tokeniser is refused whole rather than split in part.
  if (!FitsTokenState(line)) return COMMAND_NO_MATCH;
  BeginTokens(g_input, line);
  if (NextToken(g_input) == nullptr) return COMMAND_EMPTY_LINE;
  if (table == nullptr || table->entries == nullptr) return COMMAND_NO_MATCH;

  for (ULONG i = 0; i < table->entryCount; ++i) {
    ResetMatch();
    int result = MatchTemplate(line, table->entries[i]);
    if (result == TEMPLATE_MATCH) return static_cast<int>(table->entries[i].commandId);
    if (result == TEMPLATE_NO_TOKEN) {
      ResetMatch();
      return COMMAND_EMPTY_LINE;
    }
  }
  ResetMatch();
  return COMMAND_NO_MATCH;
}

const WCHAR* GetParameter(int index) {
  if (index < 0 || static_cast<ULONG>(index) >= COMMAND_PARAMETER_SLOTS) return nullptr;
  const auto& slot = g_match.parameters[static_cast<size_t>(index)];
  return slot ? slot->c_str() : nullptr;
}

const WCHAR* GetSwitchValue(const WCHAR* name) {
  const RecordedSwitch* recorded = FindSwitch(name);
  return recorded != nullptr && recorded->value ? recorded->value->c_str() : nullptr;
}

int HasSwitch(const WCHAR* name) { return FindSwitch(name) != nullptr ? 1 : 0; }
