/*
 * Exercises the connection-directory helpers against real files in a temporary tree. It covers how
 * a server URL becomes an origin key and a local-execution path, which subdirectories count as
 * connections, and how connection.json is matched by workspace and optional environment. It also
 * covers which directory is chosen or created for a workspace, when pairing or disconnect markers
 * make a connection pending, and the file reader's size and file-type bounds. The ConnectionDir
 * fixture builds every case under root(). System failures are expected word for word in their
 * "message (os error N)" form, so each test pins both the refusal and its text.
 */
#include "src/local_runner/connection_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>

#include <gtest/gtest.h>

#include "src/local_runner/local_file.hpp"
#include "tests/fixtures/unprivileged.hpp"
#include "tests/unit/local_runner/temp_dir.hpp"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Two workspace ids that differ only in their last hex digit, so a match must compare the whole
// id, not a prefix.
constexpr std::string_view WS_A = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr std::string_view WS_B = "0a1b2c3d-0000-4000-8000-00000000000b";

// Builds a minimal connection.json text, inserting projects verbatim as raw JSON so callers can
// pass malformed or odd-typed arrays; connection(WS_A, "[]") yields
// {"workspaceId":"<WS_A>","projects":[]}, and an empty projects omits the member entirely.
std::string connection(std::string_view workspace, std::string_view projects = "") {
  std::string text = "{\"workspaceId\":\"" + std::string(workspace) + "\"";
  if (!projects.empty()) text += ",\"projects\":" + std::string(projects);
  return text + "}";
}

// Reduces listed paths to sorted file names, so the expected set compares without depending on the
// order in which the listing returns entries.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ConnectionDir : public ::testing::Test {
 protected:
  // Each test's connection root is the local-execution tree for one origin key inside the
  // temporary directory; nothing exists there until a test writes beneath it.
  fs::path root() const { return temp_.path() / "local-execution" / "https___example.test"; }
  // Makes a directory named name under root() holding connection.json with the given content,
  // relying on write_file to create the missing parents, and returns that directory.
  fs::path add(std::string_view name, std::string_view content) {
    fs::path dir = root() / name;
    write_file(dir / "connection.json", content);
    return dir;
  }
  TempDir temp_;
};

TEST(OriginKey, ReplacesEverythingButLettersDigitsHyphenAndDot) {
  struct Case {
    std::string_view base;
    std::string_view key;
  };
  const Case cases[] = {
      {"https://192.0.2.10", "https___192.0.2.10"},
      {"https://192.0.2.10:443/some/path", "https___192.0.2.10"},
      {"http://192.0.2.10:8080", "http___192.0.2.10_8080"},
      {"http://[2001:db8::1]:8080", "http____2001_db8__1__8080"},
      {"https://bücher.example", "https___xn--bcher-kva.example"},
      {"https://Staging.Korvo.Example/", "https___staging.korvo.example"},
      {"file:///tmp/x", "null"},
  };
  for (const auto& c : cases) {
    // A parse failure stops at once with the offending base in the message, instead of
    // dereferencing an empty result.
    auto parsed = url::parse(c.base);
    ASSERT_TRUE(parsed) << c.base;
    EXPECT_EQ(origin_key(url::origin(*parsed)), c.key) << c.base;
  }
}

TEST(LocalExecutionDir, JoinsDataDirLocalExecutionAndOriginKey) {
  // The data directory is passed explicitly, so no environment variable can change the result.
  auto dir = local_execution_dir_for("https://staging.korvo.example", "/data/app");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::path("/data/app/local-execution/https___staging.korvo.example"));
  // Path and a written-out default port share one tree; another port does not.
  EXPECT_EQ(*local_execution_dir_for("https://staging.korvo.example:443/x/y", "/d"),
            *local_execution_dir_for("https://staging.korvo.example", "/d"));
  EXPECT_NE(*local_execution_dir_for("https://staging.korvo.example:8443", "/d"),
            *local_execution_dir_for("https://staging.korvo.example", "/d"));
  // Input without a scheme fails URL parsing, and the parser's own message is passed through as
  // the error.
  EXPECT_EQ(local_execution_dir_for("no scheme", "/d").error(), "relative URL without a base");
}

// A root that does not exist is an empty success rather than an error: the listing is empty and
// the search gives an empty optional inside a successful result.
TEST_F(ConnectionDir, MissingRootListsNothing) {
  auto listed = list_connections_in(root());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto found = find_connection_in(root(), WS_A, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

// A file standing where the root directory belongs is a real failure, reported with the system's
// message.
TEST_F(ConnectionDir, RootThatIsAFileIsTheSystemsError) {
  write_file(root(), "not a directory");
  auto listed = list_connections_in(root());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Not a directory (os error 20)");
  // The error reaches every caller unchanged, and nothing is created.
  EXPECT_EQ(require_connection_in(root(), WS_A, std::nullopt).error(), listed.error());
  EXPECT_EQ(require_connection_in(root(), WS_A, "env").error(), listed.error());
}

// Linking the root to itself means any attempt to open it fails with the too-many-links error
// instead of looping.
TEST_F(ConnectionDir, LoopingRootIsTheSystemsError) {
  fs::create_directories(root().parent_path());
  fs::create_directory_symlink(root(), root());
  auto listed = list_connections_in(root());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Too many levels of symbolic links (os error 40)");
}

// Only the root's own mode is cleared; the rest of the path stays reachable.
TEST_F(ConnectionDir, UnreadableRootIsTheSystemsError) {
  fs::create_directories(root());
  fs::permissions(root(), fs::perms::none);
  // Under root the listing runs as another user, who must reach the root.
  fs::permissions(temp_.path(), fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
  // Folds success and failure into one string, so either outcome can cross the user switch and be
  // compared directly.
  const auto list = [&] {
    auto entries = list_connections_in(root());
    return entries ? "listed " + std::to_string(entries->size()) : entries.error();
  };
  // A superuser ignores mode bits, so the refusal can only be observed when the listing runs as a
  // different user.
  EXPECT_EQ(testing::as_unprivileged_user(list), "Permission denied (os error 13)");
  // The same user lists it once it may, so the refusal was the root's own.
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(testing::as_unprivileged_user(list), "listed 0");
}

// Exactly three survivors are expected: good, not_json and linked. A name is accepted as a
// 36-character hyphenated UUID in either case, whatever the file holds. The entry must be a real
// directory whose connection.json resolves to a regular file. Rejected here: a wrong separator,
// braces, missing hyphens, no file, a connection.json that is a directory, a plain file, a
// symlinked directory and a dangling link.
TEST_F(ConnectionDir, ListingSkipsEverythingButConnectionDirectories) {
  const fs::path good = add("0A1B2C3D-0000-4000-8000-00000000000A", connection(WS_B));
  const fs::path not_json = add("00000000-0000-0000-0000-000000000000", "{ not json");
  add("0a1b2c3d_0000-4000-8000-00000000000a", connection(WS_A));  // "_" at position 8
  add("{0a1b2c3d-0000-4000-8000-00000000000}", connection(WS_A));
  add("0a1b2c3d000040008000000000000000", connection(WS_A));
  fs::create_directories(root() / "1a1b2c3d-0000-4000-8000-00000000000a");  // no connection.json
  fs::create_directories(root() / "2a1b2c3d-0000-4000-8000-00000000000a" / "connection.json");
  write_file(root() / "3a1b2c3d-0000-4000-8000-00000000000a", connection(WS_A));  // a plain file
  // A symlink to a valid connection directory is still skipped, so a connection directory must
  // itself be a directory, not a link to one.
  fs::create_directory_symlink(good, root() / "4a1b2c3d-0000-4000-8000-00000000000a");
  // connection.json as a dangling link, and as a link to a regular file.
  fs::create_directories(root() / "5a1b2c3d-0000-4000-8000-00000000000a");
  fs::create_symlink(temp_.path() / "gone",
                     root() / "5a1b2c3d-0000-4000-8000-00000000000a" / "connection.json");
  write_file(temp_.path() / "elsewhere.json", connection(WS_A));
  const fs::path linked = root() / "6a1b2c3d-0000-4000-8000-00000000000a";
  fs::create_directories(linked);
  // Unlike the directory, connection.json may be a link, as long as its target is a regular file.
  fs::create_symlink(temp_.path() / "elsewhere.json", linked / "connection.json");
  // A name that is not UTF-8.
  add(std::string("0a1b2c3d-0000-4000-8000-00000000000\xff", 36), connection(WS_A));
  add(std::string("0a1b2c3d-0000-4000-8000-0000000000\xc3\xa9", 36), connection(WS_A));

  auto listed = list_connections_in(root());
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed),
            (std::vector<std::string>{not_json.filename().string(), good.filename().string(),
                                      linked.filename().string()}));
  // Returned paths are the root joined with the entry name, not resolved link targets.
  for (const auto& p : *listed) EXPECT_EQ(p.parent_path(), root());
}

// The upper-case name spells WS_A while the file holds WS_B; the result follows the file.
TEST_F(ConnectionDir, MatchingReadsTheFileNotTheName) {
  const fs::path dir = add("0A1B2C3D-0000-4000-8000-00000000000A", connection(WS_B));
  EXPECT_FALSE(matches_connection(dir, WS_A, std::nullopt));
  EXPECT_TRUE(matches_connection(dir, WS_B, std::nullopt));
  auto found = find_connection_in(root(), WS_B, std::nullopt);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, dir);
  EXPECT_FALSE(*find_connection_in(root(), WS_A, std::nullopt));
}

// Each case overwrites the same directory's connection.json and matches it against WS_A. The
// workspaceId must equal the id exactly, including case. With an environment, projects must be an
// array containing an object whose environmentId string equals it exactly; other elements are
// ignored. Without one, projects is not consulted. The document must be one JSON object with valid
// UTF-8 strings, nothing before it and only whitespace after it. An unread member nested 4097
// brackets deep still matches, but 4098 does not.
TEST_F(ConnectionDir, MatchesConnection) {
  struct Case {
    std::string content;
    std::optional<std::string> environment;
    bool matches;
  };
  const std::string ws(WS_A);
  const Case cases[] = {
      {connection(WS_A), std::nullopt, true},
      {connection(WS_A), "env-1", false},
      {connection(WS_A, "[]"), "env-1", false},
      {connection(WS_A, "{}"), "env-1", false},
      {connection(WS_A, R"([{"environmentId":1}])"), "1", false},
      {connection(WS_A, R"([7,{"environmentId":"env-1"}])"), "env-1", true},
      {connection(WS_A, R"([{"environmentId":"ENV-1"}])"), "env-1", false},
      {connection(WS_A, R"([{"environmentId":1}])"), std::nullopt, true},
      {"{\"workspaceId\":\"0A1B2C3D-0000-4000-8000-00000000000A\"}", std::nullopt, false},
      {"[\"" + ws + "\"]", std::nullopt, false},
      {"{\"workspaceId\":7}", std::nullopt, false},
      {"{ not json", std::nullopt, false},
      {"", std::nullopt, false},
      {connection(WS_A) + " x", std::nullopt, false},
      {connection(WS_A) + " \n\t", std::nullopt, true},
      {connection(WS_A) + std::string("\0{garbage", 9), std::nullopt, false},
      {connection(WS_A) + std::string("\0", 1), std::nullopt, false},
      {"\xEF\xBB\xBF" + connection(WS_A), std::nullopt, false},
      // The later of two equal members counts.
      {"{\"workspaceId\":\"" + ws + "\",\"workspaceId\":\"x\"}", std::nullopt, false},
      {"{\"workspaceId\":\"x\",\"workspaceId\":\"" + ws + "\"}", std::nullopt, true},
      {"{\"workspaceId\":\"" + ws + "\",\"projects\":[{\"environmentId\":\"e\"}],\"projects\":[]}",
       "e", false},
      {std::string("{\"workspaceId\":\"\xff\"}"), std::nullopt, false},
      {std::string("\0\1\2\3\xff\xfe", 6), std::nullopt, false},
      // Members that are not read may nest as deeply as a real file never does.
      {"{\"workspaceId\":\"" + ws + "\",\"extra\":" + std::string(128, '[') +
           std::string(128, ']') + "}",
       std::nullopt, true},
      {"{\"workspaceId\":\"" + ws + "\",\"extra\":" + std::string(4097, '[') +
           std::string(4097, ']') + "}",
       std::nullopt, true},
      {"{\"workspaceId\":\"" + ws + "\",\"extra\":" + std::string(4098, '[') +
           std::string(4098, ']') + "}",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    const fs::path dir = add("00000000-0000-0000-0000-000000000000", c.content);
    EXPECT_EQ(matches_connection(dir, WS_A, c.environment), c.matches)
        << c.content << " / " << c.environment.value_or("(none)");
  }
  // A directory with no connection.json simply does not match; matches_connection returns a plain
  // bool rather than an error.
  EXPECT_FALSE(matches_connection(temp_.path() / "missing", WS_A, std::nullopt));
}

// The digit-led name is added last yet still wins, so the choice depends on byte order of names,
// not on creation or iteration order.
TEST_F(ConnectionDir, FirstNameInByteOrderWins) {
  // Digits before upper case before lower case.
  const fs::path lower = add("aaaaaaaa-0000-4000-8000-000000000000", connection(WS_A));
  const fs::path upper = add("AAAAAAAA-0000-4000-8000-000000000000", connection(WS_A));
  auto found = find_connection_in(root(), WS_A, std::nullopt);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, upper);
  const fs::path digit = add("99999999-0000-4000-8000-000000000000", connection(WS_A));
  EXPECT_EQ(**find_connection_in(root(), WS_A, std::nullopt), digit);
  // A candidate that does not match gives way to the next one.
  add("00000000-0000-4000-8000-000000000000", connection(WS_B));
  // The zero-led directory sorts first but holds WS_B, so the search passes over it to the
  // digit-led one.
  EXPECT_EQ(**find_connection_in(root(), WS_A, std::nullopt), digit);
  (void)lower;
}

// The fallback directory is named by the workspace id itself, and creating it also creates the
// missing root and local-execution parents.
TEST_F(ConnectionDir, WorkspaceDirectoryIsCreatedWithItsParents) {
  auto made = connection_dir_for_workspace_in(root(), WS_A);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, root() / WS_A);
  EXPECT_TRUE(fs::is_directory(*made));
  // It holds no connection.json, so it is no connection; a second call
  // returns the same path and changes nothing.
  EXPECT_TRUE(list_connections_in(root())->empty());
  EXPECT_EQ(*connection_dir_for_workspace_in(root(), WS_A), *made);
  // Exactly one entry remains after the repeat call, so it neither duplicates nor renames the
  // directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
}

// An existing matching connection under any valid name takes precedence, and the id-named
// directory is not created.
TEST_F(ConnectionDir, FoundConnectionIsUsedInsteadOfCreating) {
  const fs::path dir = add("FFFFFFFF-0000-4000-8000-000000000000", connection(WS_A));
  EXPECT_EQ(*connection_dir_for_workspace_in(root(), WS_A), dir);
  EXPECT_FALSE(fs::exists(root() / WS_A));
}

// local-execution is a regular file, so creating root() beneath it fails, and the system message
// is returned unchanged.
TEST_F(ConnectionDir, CreationFailureIsTheSystemsError) {
  write_file(temp_.path() / "local-execution", "a file where a directory belongs");
  auto made = connection_dir_for_workspace_in(root(), WS_A);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Not a directory (os error 20)");
}

// With an environment, a missing connection is an error, and the root is not even created. Without
// one, the workspace directory is made as a fallback. Once a connection lists env-1 it is returned
// for env-1, while env-2 still fails with the same fixed sentence.
TEST_F(ConnectionDir, RequireConnection) {
  // Nothing there: with an environment nothing is created.
  EXPECT_EQ(require_connection_in(root(), WS_A, "env-1").error(),
            "This project is not connected on this computer");
  EXPECT_FALSE(fs::exists(root()));
  // Without one the workspace's directory is made.
  EXPECT_EQ(*require_connection_in(root(), WS_A, std::nullopt), root() / WS_A);

  const fs::path dir = add("11111111-0000-4000-8000-000000000000",
                           connection(WS_A, R"([{"environmentId":"env-1"}])"));
  EXPECT_EQ(*require_connection_in(root(), WS_A, "env-1"), dir);
  EXPECT_EQ(require_connection_in(root(), WS_A, "env-2").error(),
            "This project is not connected on this computer");
}

// Pairing state sits in one fixed connection directory, and pairing() writes pairing.json there.
class Pairing : public ConnectionDir {
 protected:
  fs::path dir() { return root() / "00000000-0000-0000-0000-000000000000"; }
  void pairing(std::string_view content) { write_file(dir() / "pairing.json", content); }
};

// now is in milliseconds. Any enrollmentCode member, even null, makes the connection pending.
// Otherwise createdAt must be an unsigned 64-bit integer literal, and the later duplicate counts.
// Pending lasts while createdAt is in the future or under 120000 ms in the past. An unusable or
// missing createdAt counts from the epoch: {} is still pending at 119999 ms, and {"createdAt":-1}
// at 100 ms. A top-level array or bad JSON is never pending.
TEST_F(Pairing, ClockCases) {
  constexpr std::uint64_t now = 1'800'000'000'000;
  struct Case {
    std::string content;
    std::uint64_t now;
    bool pending;
  };
  const auto at = [](std::uint64_t ms) { return "{\"createdAt\":" + std::to_string(ms) + "}"; };
  const Case cases[] = {
      {R"({"enrollmentCode":null})", now, true},
      {"{\"enrollmentCode\":null,\"extra\":" + std::string(129, '[') + std::string(129, ']') + "}",
       now, true},
      {R"({"enrollmentCode":"x","createdAt":0})", now, true},
      {R"([{"enrollmentCode":null}])", now, false},
      {R"({})", now, false},
      {R"({})", 119'999, true},  // a clock within two minutes of the epoch
      {at(now + 5000), now, true},
      {at(now + 5000), now + 5000 + 119'999, true},
      {at(now + 5000), now + 5000 + 120'000, false},
      {at(now - 120'000), now, false},
      {at(now - 119'999), now, true},
      {at(now), now, true},
      {R"({"createdAt":1.5})", now, false},
      {R"({"createdAt":1800000000000.0})", now, false},
      {R"({"createdAt":18e11})", now, false},
      {R"({"createdAt":-1})", now, false},
      {R"({"createdAt":-0})", now, false},
      {R"({"createdAt":-1})", 100, true},
      {R"({"createdAt":18446744073709551616})", now, false},
      {R"({"createdAt":18446744073709551615})", now, true},
      {R"({"createdAt":"1800000000000"})", now, false},
      {"{\"createdAt\":" + std::to_string(now) + ",\"createdAt\":0}", now, false},
      {"{ not json", 0, false},
      {"", 0, false},
      {std::string("\0\xff\xfe", 3), 0, false},
  };
  // The same pairing.json is rewritten for each case; only the clock passed in changes how
  // createdAt is judged.
  for (const auto& c : cases) {
    pairing(c.content);
    EXPECT_EQ(is_pairing_or_disconnected(dir(), c.now), c.pending) << c.content << " at " << c.now;
  }
  // With neither pairing.json nor disconnected.json, the directory is not pending, even at time
  // zero.
  fs::remove(dir() / "pairing.json");
  EXPECT_FALSE(is_pairing_or_disconnected(dir(), 0));
}

// disconnected.json counts when it resolves to a regular file, whatever its content. A directory
// or a dangling link does not count, while a link to an existing file or a file of invalid bytes
// does.
TEST_F(Pairing, DisconnectedMarker) {
  fs::create_directories(dir() / "disconnected.json");
  EXPECT_FALSE(is_pairing_or_disconnected(dir(), 1'800'000'000'000));
  fs::remove(dir() / "disconnected.json");
  write_file(temp_.path() / "marker", "");
  fs::create_symlink(temp_.path() / "marker", dir() / "disconnected.json");
  EXPECT_TRUE(is_pairing_or_disconnected(dir(), 1'800'000'000'000));
  fs::remove(temp_.path() / "marker");  // now dangling
  EXPECT_FALSE(is_pairing_or_disconnected(dir(), 1'800'000'000'000));
  fs::remove(dir() / "disconnected.json");
  write_file(dir() / "disconnected.json", "anything at all \xff");
  EXPECT_TRUE(is_pairing_or_disconnected(dir(), 1'800'000'000'000));
}

// The one-argument form reads the system clock; an enrollmentCode member makes the result
// independent of the time.
TEST_F(Pairing, SystemClockIsAfterTheEpoch) {
  EXPECT_GT(system_now_ms(), 1'600'000'000'000u);
  pairing(R"({"enrollmentCode":1})");
  EXPECT_TRUE(is_pairing_or_disconnected(dir()));
}

// Size is judged before any read, and a file of exactly MAX_LOCAL_FILE_BYTES is read while one
// byte more is refused. A FIFO is refused rather than waited on, and open failures keep the
// system's message.
TEST_F(ConnectionDir, OversizedAndOddFilesAreRefusedWithoutReadingThem) {
  const fs::path dir = root() / "00000000-0000-0000-0000-000000000000";
  fs::create_directories(dir);
  // A sparse file far over the bound: refused from its size alone.
  {
    const int fd = ::open((dir / "connection.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // off_t{8} << 30 is 8 GiB of holes, so the file takes no disk space, yet only a check on the
    // size can refuse it quickly.
    ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
    ::close(fd);
  }
  EXPECT_EQ(read_local_file(dir / "connection.json").error(), "File is larger than 4 MiB");
  EXPECT_FALSE(matches_connection(dir, WS_A, std::nullopt));
  // Still a connection for the listing, which reads no content.
  EXPECT_EQ(list_connections_in(root())->size(), 1u);

  // Exactly at the bound it is read; one byte over it is not.
  std::string padded = connection(WS_A);
  // Trailing spaces keep the JSON valid because trailing whitespace is accepted, so size alone
  // decides the next two results.
  padded.resize(MAX_LOCAL_FILE_BYTES, ' ');
  write_file(dir / "connection.json", padded);
  EXPECT_TRUE(matches_connection(dir, WS_A, std::nullopt));
  write_file(dir / "connection.json", padded + " ");
  EXPECT_FALSE(matches_connection(dir, WS_A, std::nullopt));

  // A FIFO in place of the file does not hang the reader.
  fs::remove(dir / "pairing.json");
  ASSERT_EQ(::mkfifo((dir / "pairing.json").c_str(), 0600), 0);
  EXPECT_EQ(read_local_file(dir / "pairing.json").error(), "Not a regular file");
  // An unreadable pairing.json counts as not pending.
  EXPECT_FALSE(is_pairing_or_disconnected(dir, 0));

  fs::create_directories(dir / "sub");
  EXPECT_EQ(read_local_file(dir / "sub").error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_local_file(dir / "missing").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvo
