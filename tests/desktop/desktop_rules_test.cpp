#include "app/desktop/desktop_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> const char* {
    auto found = values.find(name);
    return found == values.end() ? nullptr : found->second.c_str();
  };
}

TEST(UserLocale, TakesTheFirstVariableSetAndTurnsItIntoThePageForm) {
  struct Case {
    std::map<std::string, std::string> variables;
    const char* expected;
  } cases[] = {
      {{}, "en"},
      {{{"LANG", "fr"}}, "fr"},
      {{{"LANG", "de_AT.UTF-8@euro"}}, "de-AT"},
      {{{"LANG", "es_419.UTF-8"}}, "es-419"},
      {{{"LC_MESSAGES", "fr_CA.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "fr-CA"},
      {{{"LC_ALL", "it_IT.UTF-8"}, {"LC_MESSAGES", "fr_CA"}, {"LANG", "de_DE"}}, "it-IT"},
      // An empty variable counts as unset; the first one set decides, even naming no language.
      {{{"LC_ALL", ""}, {"LANG", "nl_NL.UTF-8"}}, "nl-NL"},
      {{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, "en"},
      {{{"LANG", "POSIX"}}, "en"},
      // Whatever the environment says, only a plain name reaches the page.
      {{{"LANG", "de_DE');alert(1);//"}}, "en"},
      {{{"LANG", "de_"}}, "en"},
  };
  for (const auto& c : cases) {
    auto locale = [&] { return userLocaleName(environment(c.variables)); };
    EXPECT_EQ(pageLanguage("auto", locale), c.expected) << testing::PrintToString(c.variables);
  }
  // A configured translation folder is taken as it is.
  EXPECT_EQ(pageLanguage("fr", [] { return std::string("de-DE"); }), "fr");
}

TEST(TranslationScript, PassesPlainNamesAsTheyAreAndQuotesEverythingElse) {
  struct Case {
    const char* language;
    const char* script;
  } cases[] = {
      {"de-DE", "loadTranslation('de-DE');"},
      {"en", "loadTranslation('en');"},
      {"pt_BR.v2", "loadTranslation('pt_BR.v2');"},
      {"x');alert(1);//", "loadTranslation(\"x');alert(1);//\");"},
      {"a\"b\\c", "loadTranslation(\"a\\\"b\\\\c\");"},
      {"\xc3\xa9t\xc3\xa9\n", "loadTranslation(\"\\u00e9t\\u00e9\\n\");"},
      {"", "loadTranslation(\"\");"},
  };
  for (const auto& c : cases) EXPECT_EQ(translationScript(c.language), c.script) << c.language;
}

TEST(NavigationFilter, AdmitsTheOwnOriginAndHttpsOnly) {
  const std::string own = "http://127.0.0.1:41234";
  struct Case {
    const char* uri;
    bool navigable;
    bool ownOrigin;
  } cases[] = {
      {"http://127.0.0.1:41234/k3y/index.html", true, true},
      {"http://127.0.0.1:41234", true, true},
      {"http://127.0.0.1:41234#top", true, true},
      {"HTTP://127.0.0.1:41234/k3y/", true, true},
      {"https://example.org/", true, false},
      {"https://127.0.0.1:41234/", true, false},
      {"http://127.0.0.1:41234@10.0.0.1/", false, false},
      {"http://127.0.0.1:4123/", false, false},
      {"HTTPS://example.org/", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigationAllowed(c.uri, own), c.navigable) << c.uri;
    EXPECT_EQ(isOwnOrigin(c.uri, own), c.ownOrigin) << c.uri;
  }
}

TEST(ChooserPatterns, MatchBothCasesAndKeepEachPatternOnce) {
  struct Case {
    const char* patterns;
    std::vector<std::string> expected;
  } cases[] = {
      {"*.mp4;*.PNG", {"*.[mM][pP]4", "*.[pP][nN][gG]"}},
      {"*.png;*.PNG", {"*.[pP][nN][gG]"}},
      {" *.conf ; ;*.epak;", {"*.[cC][oO][nN][fF]", "*.[eE][pP][aA][kK]"}},
      {"report-?.txt", {"[rR][eE][pP][oO][rR][tT]-?.[tT][xX][tT]"}},
      {"[ab]*.gif", {"[ab]*.[gG][iI][fF]"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooserPatterns(c.patterns), c.expected) << c.patterns;
  }
}

}  // namespace
