/*
 * Checks the three gates in front of the shell's privileged operations: the command ACL, the URL
 * scope of the opener and the list of admitted file paths. The ACL decides by operation name,
 * window label and whether the page is local, and its tables also hold the scope that
 * check_open_url reads. Admitted paths are separate state that starts empty and grows through
 * admit_file and admit_directory. Where a gate reports its decision as an optional string, an
 * empty optional means admitted and a string is the refusal text.
 */
#include "shell/acl.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace korvanest::shell {
namespace {

namespace fs = std::filesystem;

// Shares the built-in instance by reference, so tests that need other tables copy them and build
// their own Acl.
const Acl& acl() { return Acl::builtin(); }

TEST(Acl, AdmitsTheGrantedOperationsForTheMainWindow) {
  for (const char* op : {
           "plugin:window|minimize", "plugin:window|maximize", "plugin:window|unmaximize", "plugin:window|close",
           "plugin:window|start_dragging", "plugin:window|set_theme", "plugin:window|is_maximized",
           "plugin:window|internal_toggle_maximize", "plugin:window|title", "plugin:app|version",
           "plugin:app|shell_version", "plugin:event|listen", "plugin:event|emit", "plugin:dialog|open",
           "plugin:dialog|save", "plugin:dialog|message", "plugin:clipboard-manager|read_text",
           "plugin:clipboard-manager|write_text", "plugin:fs|read_text_file", "plugin:fs|write_text_file",
           "plugin:fs|read_text_file_lines_next", "plugin:fs|open", "plugin:fs|write", "plugin:opener|open_url",
           "plugin:process|restart", "plugin:updater|check", "plugin:updater|download_and_install",
           "plugin:updater|install", "plugin:resources|close", "plugin:path|resolve_directory",
           "plugin:menu|set_as_app_menu", "plugin:tray|set_visible", "plugin:image|rgba",
           "plugin:webview|webview_size"}) {
    SCOPED_TRACE(op);
    const auto decision = acl().check(op, "main", true);
    EXPECT_TRUE(decision.allowed);
    // Asserted rather than expected, because the lines below read through the pointer.
    ASSERT_NE(decision.grant, nullptr);
    EXPECT_EQ(decision.grant->window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(decision.grant->webview_patterns.empty());
  }
}

// Besides operations that were not granted, the list holds malformed names: an empty plugin or
// operation, a trailing space, a capital letter and a second bar. Names are matched exactly, and
// whatever starts with "plugin:" without a grant is refused.
TEST(Acl, RefusesEverythingOutsideTheGrantWithTheAclText) {
  for (const char* op : {
           "plugin:window|toggle_maximize", "plugin:window|create", "plugin:window|destroy", "plugin:window|hide",
           "plugin:window|show", "plugin:window|set_title", "plugin:window|set_size", "plugin:process|exit",
           "plugin:os|platform", "plugin:os|version", "plugin:os|arch", "plugin:os|family", "plugin:os|hostname",
           "plugin:opener|reveal_item_in_dir", "plugin:opener|open_path", "plugin:clipboard-manager|clear",
           "plugin:clipboard-manager|read_image", "plugin:clipboard-manager|write_html", "plugin:fs|remove",
           "plugin:fs|rename", "plugin:fs|copy_file", "plugin:fs|read", "plugin:fs|stat", "plugin:fs|watch",
           "plugin:fs|truncate", "plugin:app|app_hide", "plugin:app|set_app_theme", "plugin:app|remove_data_store",
           "plugin:webview|create_webview", "plugin:webview|create_webview_window", "plugin:shell|execute",
           "plugin:window", "plugin:", "plugin:|", "plugin:window|minimize ", "plugin:Window|minimize",
           "plugin:window|minimize|x"}) {
    SCOPED_TRACE(op);
    const auto decision = acl().check(op, "main", true);
    EXPECT_FALSE(decision.allowed);
    // The refusal repeats the name exactly as sent, including a trailing space.
    EXPECT_EQ(decision.refusal, std::string("Command ") + op + " not allowed by ACL");
  }
}

TEST(Acl, GrantsHoldOnlyForTheMainWindowAndLocalPages) {
  struct Case {
    const char* window;
    bool local;
    bool allowed;
  };
  // Both conditions must hold at once. "Main" and "main2" show that the label is compared whole
  // and by case, and main on a remote page is refused as well.
  for (const Case& c : {Case{"main", true, true}, Case{"main", false, false}, Case{"settings", true, false},
                        Case{"Main", true, false}, Case{"main2", true, false}, Case{"", true, false},
                        Case{"other", false, false}}) {
    SCOPED_TRACE(std::string(c.window) + (c.local ? " local" : " remote"));
    for (const char* op : {"plugin:window|minimize", "plugin:dialog|open", "plugin:opener|open_url"}) {
      const auto decision = acl().check(op, c.window, c.local);
      EXPECT_EQ(decision.allowed, c.allowed) << op;
      if (!c.allowed) {
        EXPECT_EQ(decision.refusal, std::string("Command ") + op + " not allowed by ACL");
      }
    }
  }
}

// The ACL covers names that begin with "plugin:" in lower case. The others pass even for another
// window on a remote page, so a true result here says nothing about whether such a command exists.
TEST(Acl, ProgramCommandsAreNotLookedUp) {
  for (const char* name : {"app_get_version", "x", "Plugin:window|minimize", "plugin", ""}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(acl().check(name, "other", false).allowed);
  }
}

TEST(Acl, TablesHoldOneScopedGrantAndTheTwoScopes) {
  const auto& t = acl().tables();
  EXPECT_TRUE(t.denied.empty());
  for (const auto& [name, grants] : t.allowed) {
    // The size is asserted first because the next lines index the first grant.
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_EQ(grants[0].context, ExecutionContext::Local) << name;
    // The scope id must be present for open_url and absent for the other operations, so one
    // comparison checks both directions.
    EXPECT_EQ(grants[0].scope_id.has_value(), name == "plugin:opener|open_url") << name;
  }
  EXPECT_EQ(t.allowed.at("plugin:opener|open_url")[0].scope_id, std::optional<std::uint64_t>(kOpenUrlScopeId));
  ASSERT_EQ(t.command_scopes.size(), 1u);
  const Scope* scope = acl().command_scope(kOpenUrlScopeId);
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->allow, (std::vector<json>{{{"url", "https://github.com/*"}}, {{"url", "https://korvanest.app/*"}}}));
  EXPECT_TRUE(scope->deny.empty());
  // The fs entry must exist although both of its lists are empty: a null pointer and an empty
  // scope are different results.
  ASSERT_EQ(t.global_scopes.size(), 1u);
  const Scope* fs_scope = acl().global_scope("fs");
  ASSERT_NE(fs_scope, nullptr);
  EXPECT_TRUE(fs_scope->allow.empty());
  EXPECT_TRUE(fs_scope->deny.empty());
}

// Adds a denial to a copy of the built-in tables. The pattern "ma*" matches the window main, so
// minimize is refused although its grant is still there, while maximize has no denial and passes.
TEST(Acl, DeniedEntriesWinOverAllowedOnes) {
  AclTables tables = builtin_acl_tables();
  Grant grant;
  grant.window_patterns = {"ma*"};
  tables.denied["plugin:window|minimize"].push_back(grant);
  // The tables are moved in, so the denial has to be added before this point.
  const Acl custom(std::move(tables));
  EXPECT_FALSE(custom.check("plugin:window|minimize", "main", true).allowed);
  EXPECT_TRUE(custom.check("plugin:window|maximize", "main", true).allowed);
}

// A star may span nothing and a question mark takes exactly one character, so "a?c" fits "abc" but
// not "ac". For "*ab" on "aab" the star has to take the first a; a matcher that settles on the
// first possible a without going back would fail.
TEST(Glob, StarSpansAnyRunIncludingSlashes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (const Case& c : {
           Case{"main", "main", true},           Case{"main", "mainx", false},     Case{"ma*", "main", true},
           Case{"*", "", true},                  Case{"", "", true},                Case{"", "a", false},
           Case{"a*b*c", "axxbyyc", true},       Case{"a*b*c", "axxbyy", false},   Case{"a?c", "abc", true},
           Case{"a?c", "ac", false},             Case{"https://x/*", "https://x/a/b/c", true},
           Case{"*a", "bbbba", true},            Case{"*a*a*a", "aaa", true},      Case{"*ab", "aab", true}}) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

TEST(OpenUrl, OnlyHttpsPagesOfTheTwoSitesOpen) {
  const Scope& scope = *acl().command_scope(kOpenUrlScopeId);
  for (const char* url : {"https://github.com/korvanest/korvanest/issues/new", "https://github.com/login/device",
                          "https://github.com/", "https://korvanest.app/", "https://korvanest.app/changelog#0.10.0",
                          "https://korvanest.app/a/b/c?d=e/f"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(check_open_url(scope, url, std::nullopt), std::nullopt);
  }
  for (const char* url : {"mailto:team@korvanest.app", "tel:+123456", "http://github.com/",
                          "http://korvanest.app/", "https://example.com/", "https://github.com",
                          "https://gist.github.com/x", "https://github.com.evil.example/",
                          "https://github.com@evil.example/", "https://korvanest.app.evil.example/",
                          "HTTPS://github.com/", "file:///etc/passwd", "javascript:alert(1)", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(check_open_url(scope, url, std::nullopt), std::optional(std::string("Not allowed to open url ") + url));
  }
}

TEST(OpenUrl, ANamedProgramIsNamedInTheRefusal) {
  const Scope& scope = *acl().command_scope(kOpenUrlScopeId);
  EXPECT_EQ(check_open_url(scope, "https://example.com/", std::string("firefox")),
            std::optional<std::string>("Not allowed to open url https://example.com/ with firefox"));
  // The scope's entries name no program, so none is admitted even for a page it allows.
  EXPECT_EQ(check_open_url(scope, "https://github.com/", std::string("/bin/sh")),
            std::optional<std::string>("Not allowed to open url https://github.com/ with /bin/sh"));
}

// Only the first allow entry can admit a page. The second has no url member and the third is a
// bare string, so example.com stays refused although both contain a fitting pattern. A page under
// private fits both lists, and the deny entry wins.
TEST(OpenUrl, DenyEntriesAndMalformedEntriesDoNotAdmit) {
  Scope scope;
  scope.allow = {{{"url", "https://github.com/*"}}, {{"path", "https://example.com/*"}}, "https://example.com/*"};
  scope.deny = {{{"url", "https://github.com/private/*"}}};
  EXPECT_EQ(check_open_url(scope, "https://github.com/public", std::nullopt), std::nullopt);
  EXPECT_NE(check_open_url(scope, "https://github.com/private/x", std::nullopt), std::nullopt);
  EXPECT_NE(check_open_url(scope, "https://example.com/x", std::nullopt), std::nullopt);
  // An empty scope admits nothing, rather than leaving pages unrestricted.
  EXPECT_NE(check_open_url(Scope{}, "https://github.com/", std::nullopt), std::nullopt);
}

// Builds a real directory tree for each test, because links and parent steps can only be checked
// against an actual file system.
class AdmittedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "korvanest-acl-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer, and dir
    // may be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    fs::create_directories(dir / "picked" / "sub");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "picked.sql") << "select 1;";
    std::ofstream(dir / "outside" / "secret.txt") << "x";
  }
  void TearDown() override { fs::remove_all(dir); }
  // Joins without normalising, so "./" and "../" steps reach the code under test as written.
  std::string p(const std::string& rel) const { return (dir / rel).string(); }

  fs::path dir;
  AdmittedPaths paths;
};

TEST_F(AdmittedPathsTest, StartsEmptySoEveryPathIsForbidden) {
  EXPECT_EQ(paths.size(), 0u);
  for (const std::string& path : {p("picked.sql"), std::string("/etc/passwd"), std::string("/")}) {
    EXPECT_EQ(paths.check(path), std::optional("forbidden path: " + path));
  }
}

// Different spellings of the same file are admitted, since "outside/../picked.sql" leads back to
// it. Names that are shorter, longer or below it are not, and neither is its folder.
TEST_F(AdmittedPathsTest, AFileIsAdmittedAsItselfOnly) {
  paths.admit_file(p("picked.sql"));
  struct Case {
    std::string path;
    bool admitted;
  };
  for (const Case& c : {Case{p("picked.sql"), true}, Case{p("./picked.sql"), true},
                        Case{p("outside/../picked.sql"), true}, Case{p("picked.sql/x"), false},
                        Case{p("picked.sq"), false}, Case{p("picked.sql2"), false}, Case{dir.string(), false},
                        Case{"picked.sql", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(paths.is_admitted(c.path), c.admitted);
  }
}

// The file new.csv does not exist, so a path below the folder needs no existing file to be
// admitted. The comparison goes by whole path components: "pickedx/a" shares the leading letters
// but is outside, and parent steps are resolved before comparing.
TEST_F(AdmittedPathsTest, AFolderIsAdmittedWithEverythingBelowIt) {
  paths.admit_directory(p("picked"));
  struct Case {
    std::string path;
    bool admitted;
  };
  for (const Case& c : {Case{p("picked"), true}, Case{p("picked/"), true}, Case{p("picked/sub/new.csv"), true},
                        Case{p("picked/../outside/secret.txt"), false}, Case{p("picked/../picked.sql"), false},
                        Case{p("pickedx/a"), false}, Case{dir.string(), false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(paths.is_admitted(c.path), c.admitted);
  }
}

TEST_F(AdmittedPathsTest, ALinkOutOfAnAdmittedFolderIsForbidden) {
  paths.admit_directory(p("picked"));
  // The link is made after the folder was admitted, so its target has to be found when a path is
  // checked, not at admission.
  fs::create_symlink(dir / "outside", dir / "picked" / "escape");
  EXPECT_FALSE(paths.is_admitted(p("picked/escape/secret.txt")));
  EXPECT_EQ(paths.check(p("picked/escape/secret.txt")), std::optional("forbidden path: " + p("picked/escape/secret.txt")));
}

// Admitting a relative or empty path adds no entry, which the size of zero shows, so a later check
// cannot match it.
TEST_F(AdmittedPathsTest, RelativeAndEmptyPathsAreNeverAdmitted) {
  paths.admit_directory("relative/folder");
  paths.admit_file("");
  EXPECT_EQ(paths.size(), 0u);
  EXPECT_FALSE(paths.is_admitted(""));
  EXPECT_FALSE(paths.is_admitted("relative/folder"));
}

}  // namespace
}  // namespace korvanest::shell
