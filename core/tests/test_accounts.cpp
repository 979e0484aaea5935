/*
 * Tests the account list, the storage of session tokens and the sign-in call, at three distances
 * from the real system. main first re-executes the program under a private session bus and starts
 * a keyring daemon there, before GoogleTest sees the arguments. The AccountsTest cases work on a
 * temporary data root with an in-memory secret store whose answers each test sets. SignIn builds
 * on that fixture with a local HTTPS server whose reply a test chooses just before it signs in.
 * The SystemKeychain cases talk to the real daemon over D-Bus and are skipped when the start-up
 * probe did not get its secret back.
 */
#include "quarnelith/accounts.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarnelith/http.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/testing/https_server.hpp"
#include "quarnelith/testing/signin_server.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

// ---- A private Secret Service for the whole test program ----

bool g_keyring_ready = false;

// Outcome of one shell command. The status is the exit code, or -1 when the shell could not be
// started or ended by a signal; the output is standard output alone unless the command line
// redirects standard error into it.
struct Command {
  int status;
  std::string output;
};

// Runs the line through the shell, so callers can use pipes, redirections and variable
// assignments, but must quote whatever they insert into it.
Command run_command(const std::string& command) {
  // The -1 set here is what a failed popen reports, since exit codes run from 0 to 255.
  Command result{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  // Reading goes on to the end of the pipe before pclose: a command that prints more than a pipe
  // holds would otherwise block on its write while this side waited for it to exit.
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  // WEXITSTATUS has a meaning only after a normal exit, hence the check; a command killed by a
  // signal gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Re-runs the program on a bus of its own, so that the tests never touch the desktop's keyring.
void enter_private_bus(int argc, char** argv) {
  // Listing tests needs no keyring, so the bus is not started for it. The prefix match also covers
  // the form with a value after an equals sign.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) return;
  }
  // This variable marks the second pass. It is set just before execv and inherited by the new
  // process, which would otherwise start yet another bus and never reach its tests.
  if (::getenv("QUARNELITH_TEST_KEYRING") != nullptr) return;
  // Returning here leaves the variable unset, so start_keyring does nothing and the SystemKeychain
  // tests are skipped while the others still run.
  if (::access("/usr/bin/dbus-run-session", X_OK) != 0) return;
  std::error_code ec;
  // Resolved to a real path because /proc/self/exe would name dbus-run-session once that program
  // runs. The string is a named local since the argument vector points into its buffer up to
  // execv.
  std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return;
  ::setenv("QUARNELITH_TEST_KEYRING", "1", 1);
  // The double dash ends the options of dbus-run-session, so the GoogleTest flags copied behind it
  // reach this program instead of being parsed by the wrapper.
  std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), self.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  // execv finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  ::execv("/usr/bin/dbus-run-session", args.data());
  // execv returns only on failure; on success the process image has been replaced and main starts
  // again under the new bus.
  std::perror("dbus-run-session");  // carry on without a keyring
}

// gnome-keyring with a fresh login keyring, unlocked with an empty password, in a temporary home.
void start_keyring() {
  // Both variables are required: the first says this is the re-run, the second that there is a
  // session bus to put the Secret Service on.
  if (::getenv("QUARNELITH_TEST_KEYRING") == nullptr || ::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
  // Static, so that the directory outlives this function: the environment set below points into it
  // while the tests run.
  static TempDir home("quarnelith-keyring");
  fs::create_directories(home / "data");
  fs::create_directories(home / "run");
  // The XDG rules ask for a runtime directory that only its owner can enter, and programs may
  // refuse one that is more open.
  fs::permissions(home / "run", fs::perms::owner_all);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  // The environment has to be in place before this line, because the daemon inherits it and finds
  // its keyring files through it. Its output is discarded so that a process staying in the
  // background does not keep run_command's pipe open, which would leave the read loop waiting for
  // an end of file.
  const auto started = run_command("echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1");
  // Writes one secret and reads it back with a separate tool. printf adds no line break, so the
  // answer can be compared exactly, and the error text of the store step goes to the output for
  // the message below.
  const auto probe = run_command(
      "printf probe | secret-tool store --label=probe service quarnelith-test user probe 2>&1 && "
      "secret-tool lookup service quarnelith-test user probe");
  // Two exit codes alone would not show that the secret survived the round trip, hence the
  // comparison of the text as well.
  g_keyring_ready = started.status == 0 && probe.status == 0 && probe.output == "probe";
  if (!g_keyring_ready) std::fprintf(stderr, "no usable gnome-keyring: %s\n", probe.output.c_str());
}

std::string secret_tool_lookup(std::string_view account_id) {
  const auto found =
      run_command(fmt::format("secret-tool lookup service {} user '{}' 2>/dev/null", kSecretServiceName, account_id));
  return found.status == 0 ? found.output : "<none>";
}

// ---- The private Secret Service over D-Bus, for what secret-tool cannot do ----

struct VariantUnref {
  // Gives back one reference, so a Variant must be built from a reference that its holder owns,
  // such as the reply of a synchronous call.
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A connection of its own to the session bus: the names it owns go when it closes.
class Bus {
 public:
  // Opens a new connection instead of taking GLib's shared one, which lets a test give up its bus
  // names by destroying the object. If there is no bus or the connection fails, the pointer stays
  // null and call() reports that as an error.
  Bus() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return;
    // The message bus flag makes GLib introduce itself to the bus daemon and obtain a unique name;
    // without it the connection could not own a name or address other services.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  // The close has to be explicit: it is what makes the bus release the names at once, while
  // dropping the reference only frees this side's object.
  ~Bus() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  // A copy would close and release the same connection a second time.
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Still owned by this object, and null when no bus was reached, so callers test it before use.
  GDBusConnection* get() const { return connection_; }

  // The reply's arguments, or the error's text. Takes `arguments` when it is floating.
  std::expected<Variant, std::string> call(const char* destination, const char* path, const char* interface,
                                           const char* method, GVariant* arguments) const {
    if (connection_ == nullptr) return std::unexpected("no session bus");
    GError* error = nullptr;
    // The null reply type accepts any signature, so the caller must unpack with the right format.
    // The -1 asks for GLib's default timeout, which means a service that does not answer ends in
    // an error here and not in an endless wait.
    GVariant* reply = g_dbus_connection_call_sync(connection_, destination, path, interface, method, arguments, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // The reply comes with a reference of its own, which the Variant takes over.
    if (reply != nullptr) return Variant(reply);
    std::string message = error != nullptr ? error->message : "no reply";
    // The message was copied into a string above, so the error can be freed before returning.
    if (error != nullptr) g_error_free(error);
    return std::unexpected(message);
  }
  // Shorthand for calls to the Secret Service under its well-known bus name; results and errors
  // are those of call().
  std::expected<Variant, std::string> secrets(const char* path, const char* interface, const char* method,
                                              GVariant* arguments) const {
    return call("org.freedesktop.secrets", path, interface, method, arguments);
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

// Stands for the desktop's system prompter on a display where nobody answers: it accepts every
// prompt the Secret Service begins and never shows or ends one, so whoever waits for that
// prompt waits until the prompter leaves the bus.
class SilentPrompter {
 public:
  // Installs the filter before asking for the name, so that a prompt request sent as soon as the
  // name is owned is already counted. The filter gets its own heap-allocated shared pointer to the
  // counter, which GLib deletes through the given function when the filter goes, so the counter
  // stays valid for as long as the filter can run.
  SilentPrompter() {
    if (bus_.get() == nullptr) return;
    g_dbus_connection_add_filter(bus_.get(), &SilentPrompter::filter, new std::shared_ptr<std::atomic<int>>(begun_),
                                 [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(data); });
    // With this flag the bus refuses the request at once when somebody else has the name, instead
    // of placing this connection in the queue for it.
    constexpr guint32 kDoNotQueue = 4;
    const auto requested =
        bus_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", kDoNotQueue));
    // Zero is not a reply code of RequestName, so a failed call leaves the name counted as not
    // owned.
    guint32 answer = 0;
    if (requested) g_variant_get(requested->get(), "(u)", &answer);
    owned_ = answer == 1;  // the primary owner, not queued behind a real prompter
  }

  bool owns_the_name() const { return owned_; }
  // Atomic because the filter adds to it on the connection's thread while the test reads it on its
  // own.
  int prompts_begun() const { return begun_->load(); }

 private:
  // Runs on the connection's own thread, so no main loop is needed; the message is the filter's.
  static GDBusMessage* filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
    // The filter sees the traffic of the connection in both directions. Whatever is not an
    // incoming call on the prompter interface is handed back unchanged, including the bus daemon's
    // answer to RequestName, which the constructor is waiting for. g_strcmp0 copes with messages
    // that carry no interface.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_interface(message), "org.gnome.keyring.internal.Prompter") != 0) {
      return message;
    }
    // An empty reply tells the caller that prompting has begun. Other calls on this interface get
    // no reply at all, and no call back is made to say that the prompt is ready or done.
    if (g_strcmp0(g_dbus_message_get_member(message), "BeginPrompting") == 0) {
      // The data pointer leads to a shared pointer and that to the counter, hence two dereferences
      // before the increment.
      ++**static_cast<std::shared_ptr<std::atomic<int>>*>(data);
      GDBusMessage* reply = g_dbus_message_new_method_reply(message);
      g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
    }
    // A filter that returns null has consumed the message and must release it; returning it
    // instead would pass it on to normal dispatch.
    g_object_unref(message);
    return nullptr;
  }

  // Declared before the connection, so it is built first and the constructor can hand a copy to
  // the filter.
  std::shared_ptr<std::atomic<int>> begun_ = std::make_shared<std::atomic<int>>(0);
  Bus bus_;
  bool owned_ = false;
};

// What `echo` handed gnome-keyring-daemon --unlock in start_keyring: a lone line break.
constexpr std::string_view kLoginPassword = "\n";

// The default keyring of the private Secret Service, locked for one test and unlocked again
// without a prompt, so that the other keychain tests find it as start_keyring left it.
class LockedDefaultKeyring {
 public:
  // Asks the service which collection the alias "default" stands for, then locks that path. A
  // failure at either step ends up in problem(), which the test checks before relying on the lock.
  LockedDefaultKeyring() {
    const auto alias = bus_.secrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                    g_variant_new("(s)", "default"));
    if (!alias) {
      problem_ = alias.error();
      return;
    }
    const char* path = nullptr;
    // The ampersand borrows the path from inside the reply instead of copying it, so it is copied
    // into the member while the reply is still alive.
    g_variant_get(alias->get(), "(&o)", &path);
    path_ = path;
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&paths, "o", path_.c_str());
    // g_variant_new ends the builder and takes its contents, so there is nothing to clear
    // afterwards. A reply without an error does not prove that the collection is locked, which is
    // why the test also asks is_locked().
    const auto locked = bus_.secrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                     g_variant_new("(ao)", &paths));
    if (!locked) problem_ = locked.error();
  }
  ~LockedDefaultKeyring() {
    // The comparison is with an optional: an unknown state differs from false too, so the unlock
    // is attempted unless the keyring is known to be open. An empty path means the alias was not
    // resolved and nothing was locked.
    if (!path_.empty() && is_locked() != false) {
      // Runs while the test ends, also after a failed assertion, so it uses the non-fatal form; a
      // fatal assertion cannot be used in a destructor.
      EXPECT_EQ(unlock(), "") << "the other keychain tests need it unlocked";
    }
  }
  LockedDefaultKeyring(const LockedDefaultKeyring&) = delete;
  LockedDefaultKeyring& operator=(const LockedDefaultKeyring&) = delete;

  // Why the keyring could not be locked; empty when it is.
  const std::string& problem() const { return problem_; }

  // Reads the property from the service on every call, so it shows changes made by other clients.
  // Nothing is returned when the call itself failed, which keeps "unknown" apart from "unlocked".
  std::optional<bool> is_locked() const {
    const auto got = bus_.secrets(path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
    if (!got) return std::nullopt;
    GVariant* value = nullptr;
    // The Get reply wraps the property in a variant; unpacking it yields a new reference, released
    // below once the boolean has been read.
    g_variant_get(got->get(), "(v)", &value);
    const bool locked = g_variant_get_boolean(value);
    g_variant_unref(value);
    return locked;
  }

  // Unlocks with the login password through gnome-keyring's own method, which needs no prompt
  // and a plain session on the same connection; empty on success, else the error.
  std::string unlock() const {
    // A secret can only be sent within a session. The plain algorithm passes its bytes as they
    // are, so no key exchange is needed; the session belongs to this connection and the unlock
    // call has to use the same one.
    const auto opened = bus_.secrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                     g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!opened) return opened.error();
    // Borrowed from the OpenSession reply, which therefore has to stay alive until the session is
    // closed further down.
    const char* session = nullptr;
    g_variant_get(opened->get(), "(v&o)", nullptr, &session);
    // The Secret Service's secret structure: session path, algorithm parameters, value and content
    // type. The password travels as a byte array with an explicit length, so its line break is
    // kept. The @ signs insert ready-made variants, and the structure is floating until the call
    // below takes it.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kLoginPassword.data(), kLoginPassword.size(), 1), "text/plain");
    const auto unlocked =
        bus_.secrets("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                     "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", path_.c_str(), secret));
    (void)bus_.secrets(session, "org.freedesktop.Secret.Session", "Close", nullptr);
    // The unlock result was kept while the session was closed, so an error of the Close call does
    // not hide or replace it.
    return unlocked ? std::string() : unlocked.error();
  }

 private:
  Bus bus_;
  std::string path_;
  std::string problem_;
};

// `work`'s result, run on a thread of its own, or nothing when it has not finished within
// `bound`: a call that hangs is left running with what it captured, and the test fails instead.
template <typename Work>
auto finished_within(std::chrono::seconds bound, Work work) -> std::optional<decltype(work())> {
  // Shared between this function and the thread, because after a timeout the thread goes on using
  // the task when this function has returned. For the same reason the work must own or share what
  // it touches and not refer to locals of the test. Its result cannot be void, as it is put in an
  // optional.
  auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
  // Taken before the thread starts, while no other thread touches the task.
  auto result = task->get_future();
  // Detached, since joining would wait for the very hang this guards against. The future of a
  // packaged_task does not block when destroyed, unlike one from std::async.
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;
  // An exception thrown by the work is rethrown here, in the calling thread.
  return result.get();
}

// ---- Fixtures ----

// A secret store whose answers a test decides.
class FakeSecretStore final : public SecretStore {
 public:
  // With a failure set, the entries stay as they were, like a store that refused the write.
  std::expected<void, std::string> store(std::string_view id, std::string_view token) override {
    if (failure) return std::unexpected(*failure);
    entries[std::string(id)] = token;
    return {};
  }
  // An absent entry is a success holding nothing, not an error; the code under test has to turn
  // the two into different error codes.
  std::expected<std::optional<std::string>, std::string> load(std::string_view id) override {
    if (failure) return std::unexpected(*failure);
    auto it = entries.find(std::string(id));
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // The request is recorded before the failure check, so a test can tell "asked but failed" from
  // "not asked".
  std::expected<void, std::string> remove(std::string_view id) override {
    removed.emplace_back(id);
    if (failure) return std::unexpected(*failure);
    entries.erase(std::string(id));
    return {};
  }

  // While set, each operation returns this text as its error. Tests change it between calls, as
  // the store under test shares this object.
  std::optional<std::string> failure;
  std::map<std::string, std::string> entries;
  // Ids in the order the deletions were asked for, repeats included.
  std::vector<std::string> removed;
};

// Builds a complete account from its id. The small fixed last_used_at makes it easy to see whether
// an operation has written a new time.
Account account(std::string id, SessionStorage storage = SessionStorage::File) {
  return Account{
      .id = id, .display_name = "Name of " + id, .last_used_at = 5, .expires_at = std::nullopt, .storage = storage};
}

// Keeps file order and duplicates, both of which the upsert test depends on.
std::vector<std::string> ids(const AccountsFile& file) {
  std::vector<std::string> out;
  for (const auto& a : file.accounts) out.push_back(a.id);
  return out;
}

// The marker makes a missing or unreadable file show up as a readable mismatch in an assertion
// instead of throwing.
std::string slurp(const fs::path& path) { return testing::read_file(path).value_or("<unreadable>"); }

// Keeps the permission bits and drops the file type. The structure starts zeroed, so a failed stat
// gives 0, which matches none of the modes expected below.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class AccountsTest : public ::testing::Test {
 protected:
  // Reads accounts.json anew, so calling it again shows what reached the disk. The false keeps the
  // secret store in use; tests that want tokens in files regardless pass true themselves.
  std::shared_ptr<AccountStore> load() { return accounts::load_accounts_file(layout_, false, keychain_); }
  fs::path file() const { return root_ / "accounts.json"; }
  void write_accounts(const AccountsFile& accounts) {
    testing::write_file(file(), accounts::serialize_accounts_file(accounts).value());
  }
  // Counts names such as "accounts.corrupt-17", which split into the stem "accounts" and the
  // extension ".corrupt-17". The extension starts at the last dot, so the suffix must not contain
  // another one.
  std::size_t quarantined_count() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(root_.path())) {
      n += entry.path().stem() == "accounts" && entry.path().extension().string().starts_with(".corrupt-");
    }
    return n;
  }

  // The order of these members matters: the layout is computed from the root's path when the
  // fixture is built.
  TempDir root_;
  DataLayout layout_ = DataLayout::under(root_.path());
  // Shared with the loaded store, so what a test sets here takes effect on stores that are already
  // open.
  std::shared_ptr<FakeSecretStore> keychain_ = std::make_shared<FakeSecretStore>();
};

// ---- accounts.json ----

TEST_F(AccountsTest, WritesTheExactFileAndReadsItBack) {
  // One account of each storage kind, one with an expiry and one without, and a negative time:
  // together they cover the forms each member can take in the file.
  AccountsFile accounts{.selected = "b", .accounts = {account("a"), account("b", SessionStorage::Keychain)}};
  accounts.accounts[1].expires_at = "2030-01-01T00:00:00Z";
  accounts.accounts[1].last_used_at = -7;
  const std::string text = accounts::serialize_accounts_file(accounts).value();
  // Compared as text, so member order, indentation, explicit nulls and the lack of a final line
  // break are all part of the format. The round trip below would not notice a change in any of
  // them.
  EXPECT_EQ(text, R"({
  "selected": "b",
  "accounts": [
    {
      "id": "a",
      "display_name": "Name of a",
      "last_used_at": 5,
      "expires_at": null,
      "storage": "file"
    },
    {
      "id": "b",
      "display_name": "Name of b",
      "last_used_at": -7,
      "expires_at": "2030-01-01T00:00:00Z",
      "storage": "keychain"
    }
  ]
})");
  EXPECT_EQ(accounts::parse_accounts_file(text).value(), accounts);
  EXPECT_EQ(accounts::serialize_accounts_file({}).value(), "{\n  \"selected\": null,\n  \"accounts\": []\n}");
}

// A missing file is the normal first start: no error, and loading alone must not create it.
TEST_F(AccountsTest, MissingFileGivesAnEmptyStoreAndWritesNothing) {
  auto store = load();
  EXPECT_EQ(accounts::list_accounts(*store), AccountsFile{});
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AccountsTest, LenientWhereTheFormatAllows) {
  // What is tolerated: absent members, unknown members, a selection that names no account, an
  // empty display name, a negative time and trailing blanks. An account without expires_at is read
  // as one with none.
  const std::vector<std::pair<std::string, AccountsFile>> cases{
      {"{}", {}},
      {R"({"selected":"ghost","extra":[1,2]})", {.selected = "ghost", .accounts = {}}},
      {R"({"accounts":[{"id":"a","display_name":"","last_used_at":-1,"storage":"file","x":0}]}  )",
       {.selected = std::nullopt,
        .accounts = {Account{.id = "a", .display_name = "", .last_used_at = -1, .storage = SessionStorage::File}}}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(accounts::parse_accounts_file(text).value(), expected) << text;
  }
}

TEST_F(AccountsTest, RejectedFilesAreMovedAsideAndTheStoreStartsEmpty) {
  // The members shared by several documents, without "storage", so that each of them can complete
  // the object in its own wrong way.
  const std::string good = R"("id":"a","display_name":"A","last_used_at":1)";
  // Covers text that is no document, a null document, trailing text, storage names that are
  // unknown or in the wrong case, a time written as 1.0 or 1e3, a time one above the largest
  // signed 64-bit value, repeated members, a missing display name and a null list. One bad account
  // rejects the whole file.
  const std::vector<std::string> documents{
      "",
      "  \n",
      "null",
      "{} x",
      R"({"accounts":[{)" + good + R"(,"storage":"vault"}]})",
      R"({"accounts":[{)" + good + R"(,"storage":"Keychain"}]})",
      R"({"accounts":[{"id":"a","display_name":"A","last_used_at":1.0,"storage":"file"}]})",
      R"({"accounts":[{"id":"a","display_name":"A","last_used_at":1e3,"storage":"file"}]})",
      R"({"accounts":[{"id":"a","display_name":"A","last_used_at":9223372036854775808,"storage":"file"}]})",
      R"({"accounts":[{)" + good + R"(,"storage":"file","id":"b"}]})",
      R"({"selected":null,"selected":"a"})",
      R"({"accounts":[{"id":"a","last_used_at":1,"storage":"file"}]})",
      R"({"accounts":null})",
  };
  for (const auto& document : documents) {
    // The root is emptied for each document, so the count of exactly one quarantined file belongs
    // to this round.
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
    testing::write_file(file(), document);
    log::Capture capture;
    auto store = load();
    EXPECT_EQ(accounts::list_accounts(*store), AccountsFile{}) << document;
    EXPECT_FALSE(fs::exists(file())) << document;
    EXPECT_EQ(quarantined_count(), 1u) << document;
    // The warning for a file that was read but rejected comes from the file helper; the next test
    // expects the accounts module to warn when reading itself fails.
    EXPECT_EQ(capture.messages(log::Level::Warn, "quarnelith_core::fsutil").size(), 1u) << document;
  }
}

// An unreadable file must not be overwritten by the next save while it may still hold accounts.
TEST_F(AccountsTest, UnreadableFileIsMovedAsideBeforeTheStoreStartsEmpty) {
  fs::create_directories(file());  // reading a directory fails like any unreadable file
  // With something in it the directory cannot simply be deleted or replaced by a file, so the save
  // at the end of the test depends on the whole directory having been moved. The content is there
  // to be kept.
  testing::write_file(file() / "inside", "kept");
  log::Capture capture;
  auto store = load();
  EXPECT_EQ(accounts::list_accounts(*store), AccountsFile{});
  EXPECT_EQ(quarantined_count(), 1u);
  // The reason between the parentheses is left unchecked, as its wording comes from the failed
  // read. The text around it must name both the old and the new place, so a user can find the file
  // again.
  EXPECT_THAT(capture.messages(log::Level::Warn, "quarnelith_core::accounts"),
              ElementsAre(::testing::AllOf(::testing::StartsWith(file().string() + " could not be read ("),
                                           HasSubstr("); moved to " + root_.path().string() + "/accounts.corrupt-"))));
  // Saving works at once after the move and writes only the new account.
  ASSERT_TRUE(accounts::upsert_account(*store, account("new")));
  EXPECT_EQ(ids(accounts::parse_accounts_file(slurp(file())).value()), std::vector<std::string>{"new"});
}

TEST_F(AccountsTest, UnreadableForTheLauncherUserIsMovedAside) {
  // Changing to another user id takes root, so an ordinary run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run qcore as another user";
  write_accounts({.selected = "a", .accounts = {account("a")}});
  // Readable by its owner only, while the directory is opened to everybody below. Renaming needs
  // write permission on the directory and not on the file, so the other user can move aside what
  // it cannot read.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root_.path(), fs::perms::all);
  // Runs the real tool in its own process because the user id must not change for the test
  // program. Clearing the groups removes access that root's supplementary groups might still give.
  const auto listed =
      run_command(fmt::format("setpriv --reuid=65534 --regid=65534 --clear-groups {} accounts --root {}",
                              QUARNELITH_QCORE_PATH, root_.path().string()));
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.output, "{\"selected\":null,\"accounts\":[]}\n");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(quarantined_count(), 1u);
}

// ---- Store operations ----

TEST_F(AccountsTest, UpsertLeavesOneAccountOfTheIdAtTheEndAndSelectsIt) {
  // The list a, b, a, c holds the id twice. The upsert drops both copies and appends the new one,
  // which gives b, c, a; replacing only the first match would leave two.
  write_accounts({.selected = "b", .accounts = {account("a"), account("b"), account("a"), account("c")}});
  auto store = load();
  auto again = account("a", SessionStorage::Keychain);
  again.display_name = "Again";
  ASSERT_TRUE(accounts::upsert_account(*store, again));
  const auto now = accounts::list_accounts(*store);
  EXPECT_THAT(ids(now), ElementsAre("b", "c", "a"));
  EXPECT_EQ(now.selected, "a");
  EXPECT_EQ(accounts::selected_account(*store), again);
  // Memory and disk must agree after a successful change.
  EXPECT_EQ(accounts::parse_accounts_file(slurp(file())).value(), now);
}

TEST_F(AccountsTest, SelectionRules) {
  // A selection without a matching account is kept as loaded and only yields no selected account;
  // it is not silently cleared.
  write_accounts({.selected = "ghost", .accounts = {account("a"), account("b")}});
  auto store = load();
  EXPECT_EQ(accounts::selected_account(*store), std::nullopt);

  // The refusal must leave the earlier selection alone, even though that one names no account
  // either.
  auto unknown = accounts::select_account(*store, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "unknown_account");
  EXPECT_EQ(accounts::list_accounts(*store).selected, "ghost");

  ASSERT_TRUE(accounts::select_account(*store, "b"));
  EXPECT_EQ(accounts::selected_account(*store)->id, "b");
  // Selecting nothing is a valid request and is saved as an explicit null.
  ASSERT_TRUE(accounts::select_account(*store, std::nullopt));
  EXPECT_EQ(accounts::list_accounts(*store),
            (AccountsFile{.selected = std::nullopt, .accounts = {account("a"), account("b")}}));
  EXPECT_THAT(slurp(file()), HasSubstr("\"selected\": null"));
}

TEST_F(AccountsTest, RemovingClearsTheSelectionOnlyForTheSelectedAccount) {
  // Three accounts, so that one can go without touching the selection, one can take the selection
  // with it, and one is left to show that no other is selected instead.
  write_accounts({.selected = "b", .accounts = {account("a"), account("b"), account("c")}});
  auto store = load();
  ASSERT_TRUE(accounts::remove_account(*store, "a"));
  EXPECT_EQ(accounts::list_accounts(*store).selected, "b");
  ASSERT_TRUE(accounts::remove_account(*store, "b"));
  EXPECT_EQ(accounts::list_accounts(*store), (AccountsFile{.selected = std::nullopt, .accounts = {account("c")}}));

  // With the file deleted, a rewrite would give itself away by creating it again.
  fs::remove(file());
  ASSERT_TRUE(accounts::remove_account(*store, "unknown"));
  EXPECT_FALSE(fs::exists(file())) << "removing an unknown account writes nothing";
}

TEST_F(AccountsTest, TouchUpdatesTheFirstMatchAndRewritesEvenWithoutOne) {
  // Two accounts share the id, to show below that only the first of them gets a new time.
  write_accounts({.selected = std::nullopt, .accounts = {account("a"), account("a")}});
  auto store = load();
  // Deleted so that the touch of an unknown id is seen to write: the file has to come back with
  // the unchanged list.
  fs::remove(file());
  accounts::touch_account(*store, "unknown");
  EXPECT_EQ(accounts::parse_accounts_file(slurp(file())).value(), accounts::list_accounts(*store));
  accounts::touch_account(*store, "a");
  const auto now = accounts::list_accounts(*store);
  // A current time in milliseconds since 1970 passes this bound, one in seconds falls far short of
  // it, so the check covers the unit as well as the update.
  EXPECT_GT(now.accounts[0].last_used_at, 1'700'000'000'000);
  EXPECT_EQ(now.accounts[1].last_used_at, 5);
}

TEST_F(AccountsTest, FailedWritesKeepTheStoreAsItWas) {
  // The data root is placed below a regular file, so its directories cannot be created. This fails
  // for root as well, which removing permissions would not.
  testing::write_file(root_ / "not-a-dir", "");
  layout_ = DataLayout::under(root_ / "not-a-dir" / "root");
  auto store = load();
  // Started after the load, so that the list of warnings holds only what the operations below
  // produce.
  log::Capture capture;
  // The change must not stay in memory when it could not be saved: the list is still empty at the
  // end. Touching returns no result, so its failure is seen only in the log.
  EXPECT_EQ(accounts::upsert_account(*store, account("a")).error().code, "io");
  EXPECT_EQ(accounts::select_account(*store, std::nullopt).error().code, "io");
  accounts::touch_account(*store, "a");
  EXPECT_EQ(accounts::list_accounts(*store), AccountsFile{});
  EXPECT_THAT(capture.messages(log::Level::Warn, "quarnelith_core::accounts"),
              ElementsAre(::testing::StartsWith("could not update account usage: A file operation failed. (io): ")));
}

TEST_F(AccountsTest, FailedRemovalKeepsTheAccountButNotItsSession) {
  // Kept for comparison: after the failed removal the list must equal it, selection included.
  const AccountsFile before{.selected = "a", .accounts = {account("a", SessionStorage::Keychain), account("b")}};
  write_accounts(before);
  auto store = load();
  keychain_->entries["a"] = "tok";
  fs::remove_all(root_.path());
  testing::write_file(root_.path(), "");  // the data root is now a file: every write fails
  auto removed = accounts::remove_account(*store, "a");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, "io");
  EXPECT_EQ(accounts::list_accounts(*store), before);
  // The token is gone although the account is still listed. Failing in this order leaves an
  // account that must sign in again, not a token without an account.
  EXPECT_FALSE(keychain_->entries.contains("a"));
}

// ---- Session tokens ----

TEST_F(AccountsTest, TokenFileIsNamedByTheStartOfTheIdsDigest) {
  auto store = load();
  // The name has 32 hexadecimal digits whatever the id contains, so a slash or a very long id
  // cannot affect the path. A change in how it is derived would leave stored tokens unfound.
  EXPECT_EQ(accounts::token_file_path(*store, "abc"), layout_.secrets / "ba7816bf8f01cfea414140de5dae2223.token");
}

TEST_F(AccountsTest, WithoutAKeychainTokensGoToPrivateFiles) {
  keychain_->failure = "no bus";
  auto store = load();
  // Under this umask plain creation would give modes 0755 and 0644, so the 0700 and 0600 below can
  // only come from the code asking for them. The umask belongs to the whole process and is put
  // back before the first assertion that could leave the test early.
  const mode_t old_umask = ::umask(022);
  log::Capture capture;
  auto stored = accounts::store_session_token(*store, "acc", "tok-1");
  auto again = accounts::store_session_token(*store, "acc", "tok-2");
  ::umask(old_umask);
  ASSERT_EQ(stored, SessionStorage::File);
  ASSERT_EQ(again, SessionStorage::File);
  const fs::path path = accounts::token_file_path(*store, "acc");
  EXPECT_EQ(slurp(path), "tok-2");
  EXPECT_EQ(mode_of(layout_.secrets), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  // Each store tries the keychain anew and warns anew, hence two equal messages for two stores.
  EXPECT_EQ(capture.messages(log::Level::Warn, "quarnelith_core::accounts"),
            std::vector<std::string>(2, "system keychain unavailable (no bus); storing the session in a private file"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(layout_.secrets)) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ElementsAre(path.filename().string())) << "no temporary file is left behind";
}

TEST_F(AccountsTest, TokenFilesLoadExactlyAsStored) {
  auto store = load();
  const fs::path path = accounts::token_file_path(*store, "acc");
  fs::create_directories(layout_.secrets);
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    std::string expected;                // the token, or the error code
  };
  // Tokens come back byte for byte, with line breaks and blanks kept. An empty file counts as no
  // session, the same as no file, while bytes that are not UTF-8 are a read error and not a
  // missing session.
  const std::vector<Case> cases{
      {"tok\n", "tok\n"}, {" spaced ", " spaced "}, {"", "session_missing"}, {std::nullopt, "session_missing"},
      {"\xff\xfe", "io"},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    if (c.content) testing::write_file(path, *c.content);
    auto loaded = accounts::load_session_token(*store, account("acc", SessionStorage::File));
    // Folds token and error code into one string, so a case needs a single expected value.
    EXPECT_EQ(loaded ? *loaded : loaded.error().code, c.expected) << c.content.value_or("<none>");
  }
}

TEST_F(AccountsTest, LeftoverTemporaryFileDoesNotBlockTheNextStore) {
  keychain_->failure = "no bus";
  auto store = load();
  fs::path leftover = accounts::token_file_path(*store, "acc");
  // Turns the name ending in ".token" into the same name ending in ".tmp1234", the form of an
  // unfinished copy of this account's token.
  leftover.replace_extension("tmp1234");
  fs::create_directories(layout_.secrets);
  testing::write_file(leftover, "half");
  ASSERT_EQ(accounts::store_session_token(*store, "acc", "tok"), SessionStorage::File);
  EXPECT_EQ(accounts::load_session_token(*store, account("acc", SessionStorage::File)), "tok");
}

// Copies left by interrupted writes go when the token is next stored, wherever it goes, or the
// account is removed; a copy being written right now and other accounts' copies stay.
TEST_F(AccountsTest, AbandonedTokenCopiesGoWithTheNextStoreOrTheAccount) {
  // One way of triggering the clean-up, with the name shown when it fails.
  struct Case {
    const char* name;
    std::function<void(AccountStore&)> act;
  };
  const Case cases[] = {
      {"stored in a file",
       [&](AccountStore& store) {
         keychain_->failure = "no bus";
         ASSERT_EQ(accounts::store_session_token(store, "acc", "tok"), SessionStorage::File);
       }},
      {"stored in the keychain",
       [&](AccountStore& store) {
         // The case before this one left the failure set on the shared fake store, so it has to be
         // cleared for the keychain to accept the token.
         keychain_->failure.reset();
         ASSERT_EQ(accounts::store_session_token(store, "acc", "tok"), SessionStorage::Keychain);
       }},
      {"account removed", [](AccountStore& store) { ASSERT_TRUE(accounts::remove_account(store, "acc")); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    write_accounts({.selected = "acc", .accounts = {account("acc"), account("other")}});
    auto store = load();
    // Gives the path of a copy for any account: the token file's name with the extension
    // exchanged.
    const auto copy = [&](std::string_view id, std::string_view extension) {
      fs::path path = accounts::token_file_path(*store, id);
      return path.replace_extension(extension);
    };
    fs::create_directories(layout_.secrets);
    // The second suffix is the largest 32-bit unsigned number, so a clean-up that handled only
    // short numbers would leave that file behind.
    for (const char* extension : {"tmp1234", "tmp4294967295"}) testing::write_file(copy("acc", extension), "tok");
    testing::write_file(copy("acc", "tmp77"), "being written");
    // Just made by a writer that has not locked it yet, and left empty long ago by one that died.
    testing::write_file(copy("acc", "tmp55"), "");
    testing::write_file(copy("acc", "tmp66"), "");
    // Two empty, unlocked copies differ only in age: the one made just now stays, as its writer
    // may not have taken the lock yet, and this one, two minutes old, goes. The copies with
    // content above go without having to be old.
    fs::last_write_time(copy("acc", "tmp66"), fs::file_time_type::clock::now() - std::chrono::minutes(2));
    testing::write_file(copy("other", "tmp1234"), "other's");
    // An flock lock belongs to the open file and not to the process, so it also holds against the
    // code under test, which opens the copy again in this same process.
    const int held = ::open(copy("acc", "tmp77").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The assertions inside these functions only leave the function itself, so the checks and the
    // tidying below run in any case.
    test.act(*store);
    ::close(held);
    EXPECT_FALSE(fs::exists(copy("acc", "tmp1234")));
    EXPECT_FALSE(fs::exists(copy("acc", "tmp4294967295")));
    EXPECT_TRUE(fs::exists(copy("acc", "tmp77")));
    EXPECT_TRUE(fs::exists(copy("acc", "tmp55")));
    EXPECT_FALSE(fs::exists(copy("acc", "tmp66")));
    EXPECT_TRUE(fs::exists(copy("other", "tmp1234")));
    // The copies that rightly stayed would otherwise be carried into the next case.
    fs::remove_all(layout_.secrets);
  }
}

// Sign-ins of one account at the same moment each write their own copy and the last move wins:
// the clearing away of abandoned copies that every store does first never takes another store's.
TEST_F(AccountsTest, ConcurrentStoresOfOneAccountAllSucceed) {
  // The true keeps the keychain out of it, so each of the 8 x 150 = 1200 stores goes through the
  // write, move and clean-up of files that this test is about.
  auto store = accounts::load_accounts_file(layout_, true, keychain_);
  constexpr int kWriters = 8;
  constexpr int kStoresEach = 150;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value because the loop changes it while the threads run;
    // everything else outlives them, as they are joined below.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kStoresEach; ++i) {
        auto stored = accounts::store_session_token(*store, "acc", fmt::format("tok-{}-{}", w, i));
        if (stored) continue;
        // Failures are collected under the lock and checked after the join, so the report holds
        // each error instead of stopping at the first.
        std::lock_guard lock(mutex);
        failures.push_back(stored.error().text());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  auto loaded = accounts::load_session_token(*store, account("acc", SessionStorage::File));
  ASSERT_TRUE(loaded) << loaded.error().text();
  // Which writer is last cannot be known. The expression must match the whole string, so a mix of
  // two tokens or a cut one would fail.
  EXPECT_THAT(*loaded, ::testing::MatchesRegex("tok-[0-9]+-[0-9]+"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(layout_.secrets)) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ElementsAre(accounts::token_file_path(*store, "acc").filename().string()));
}

TEST_F(AccountsTest, KeychainStoreReplacesTheFileCopy) {
  auto store = load();
  fs::create_directories(layout_.secrets);
  // An older token in a file. It has to go when the keychain takes the new one, or the account
  // would have two tokens with different contents.
  testing::write_file(accounts::token_file_path(*store, "acc"), "old");
  ASSERT_EQ(accounts::store_session_token(*store, "acc", "new"), SessionStorage::Keychain);
  EXPECT_FALSE(fs::exists(accounts::token_file_path(*store, "acc")));
  EXPECT_EQ(accounts::load_session_token(*store, account("acc", SessionStorage::Keychain)), "new");
  // An entry that is not there means signing in again, while a store that fails is reported as a
  // keychain error with the store's own text as details.
  EXPECT_EQ(accounts::load_session_token(*store, account("other", SessionStorage::Keychain)).error().code,
            "session_missing");
  keychain_->failure = "locked";
  auto failed = accounts::load_session_token(*store, account("acc", SessionStorage::Keychain));
  EXPECT_EQ(failed.error().code, "keychain_error");
  EXPECT_EQ(failed.error().details, "locked");
}

// A token must not outlive its account in either place, whatever the account recorded.
TEST_F(AccountsTest, RemovingAnAccountDeletesItsSessionEverywhere) {
  // Tokens are planted in both places whichever one the account records; trusting the record alone
  // would leave the other token behind.
  for (const auto storage : {SessionStorage::File, SessionStorage::Keychain}) {
    write_accounts({.selected = "acc", .accounts = {account("acc", storage)}});
    auto store = load();
    keychain_->entries["acc"] = "in-keychain";
    fs::create_directories(layout_.secrets);
    testing::write_file(accounts::token_file_path(*store, "acc"), "in-file");
    ASSERT_TRUE(accounts::remove_account(*store, "acc"));
    EXPECT_FALSE(keychain_->entries.contains("acc"));
    EXPECT_FALSE(fs::exists(accounts::token_file_path(*store, "acc")));
  }
}

// Skipping the secret store keeps new sessions out of it, but never leaves an old entry behind.
TEST_F(AccountsTest, SkippingTheKeychainStillDeletesAnEntryTheAccountRecords) {
  struct Case {
    SessionStorage storage;
    std::vector<std::string> asked;  // accounts whose entry the secret store was asked to delete
  };
  // With the keychain skipped, the account's record decides: one stored in the keychain still has
  // its entry deleted, one stored in a file causes no request to the secret store at all.
  const std::vector<Case> cases{{SessionStorage::Keychain, {"acc"}}, {SessionStorage::File, {}}};
  for (const auto& c : cases) {
    write_accounts({.selected = "acc", .accounts = {account("acc", c.storage)}});
    auto store = accounts::load_accounts_file(layout_, true, keychain_);
    // The fake store is shared by both rounds, so the first round's request must not count for the
    // second.
    keychain_->removed.clear();
    keychain_->entries["acc"] = "old";
    ASSERT_TRUE(accounts::remove_account(*store, "acc"));
    EXPECT_EQ(keychain_->removed, c.asked) << storage_json_name(c.storage);
  }
}

TEST_F(AccountsTest, KeychainDeletionFailuresAreOnlyLogged) {
  write_accounts({.selected = "acc", .accounts = {account("acc", SessionStorage::Keychain)}});
  auto store = load();
  keychain_->failure = "bus gone";
  log::Capture capture;
  // The removal succeeds even though the entry could not be deleted, so an unreachable keychain
  // cannot keep an account in the list; the warning is the only trace.
  ASSERT_TRUE(accounts::remove_account(*store, "acc"));
  EXPECT_TRUE(accounts::list_accounts(*store).accounts.empty());
  EXPECT_THAT(capture.messages(log::Level::Warn, "quarnelith_core::accounts"),
              ElementsAre("could not delete the keychain entry for \"acc\": bus gone"));
}

TEST(SystemKeychain, StoresLoadsAndDeletesThroughTheSecretService) {
  if (!g_keyring_ready) GTEST_SKIP() << "no gnome-keyring on a private session bus";
  TempDir root;
  // No secret store is passed here, so the default one is used and reaches the daemon on the
  // private bus.
  auto store = accounts::load_accounts_file(DataLayout::under(root.path()), false);
  ASSERT_EQ(accounts::store_session_token(*store, "player-1", "keyring-token"), SessionStorage::Keychain);
  EXPECT_EQ(secret_tool_lookup("player-1"), "keyring-token");
  // The token went to the keyring, so not even the directory for token files may appear.
  EXPECT_FALSE(fs::exists(root / "secrets"));
  const Account player = account("player-1", SessionStorage::Keychain);
  EXPECT_EQ(accounts::load_session_token(*store, player), "keyring-token");
  ASSERT_TRUE(accounts::upsert_account(*store, player));
  ASSERT_TRUE(accounts::remove_account(*store, "player-1"));
  EXPECT_EQ(secret_tool_lookup("player-1"), "<none>");
  // The account object still records the keychain after its removal; loading with it reports a
  // missing session and not a keychain error.
  EXPECT_EQ(accounts::load_session_token(*store, player).error().code, "session_missing");
}

// Unlocking the default keyring needs the player's answer to a prompt, which on a display where
// nobody answers never comes: a sign-in must keep its session in the file instead of waiting.
TEST(SystemKeychain, LockedDefaultKeyringSendsTheSessionToItsFileWithoutAPrompt) {
  if (!g_keyring_ready) GTEST_SKIP() << "no gnome-keyring on a private session bus";
  SilentPrompter prompter;  // before the lock, so that no prompt can reach a real prompter
  ASSERT_TRUE(prompter.owns_the_name()) << "another prompter is on the private bus";
  // Declared after the prompter and so destroyed before it: the keyring is unlocked again while
  // the silent prompter still has the name.
  LockedDefaultKeyring keyring;
  ASSERT_EQ(keyring.problem(), "");
  ASSERT_EQ(keyring.is_locked(), true);
  // Shared because a hanging store would go on after this test has returned. The function below
  // captures the root only to keep the directory in existence for that long.
  auto root = std::make_shared<TempDir>();
  auto store = accounts::load_accounts_file(DataLayout::under(root->path()), false);
  log::Capture capture;
  const auto stored = finished_within(std::chrono::seconds(20), [root, store] {
    return accounts::store_session_token(*store, "locked-player", "file-token");
  });
  // Empty means that the call was still running after 20 seconds; the number of prompts begun
  // tells whether it is waiting for one.
  ASSERT_TRUE(stored.has_value()) << "storing the session still waits after " << prompter.prompts_begun()
                                  << " prompt(s) begun";
  EXPECT_EQ(*stored, SessionStorage::File);
  EXPECT_EQ(prompter.prompts_begun(), 0);
  EXPECT_EQ(slurp(accounts::token_file_path(*store, "locked-player")), "file-token");
  EXPECT_THAT(capture.messages(log::Level::Warn, "quarnelith_core::accounts"),
              ElementsAre("system keychain unavailable (the default keyring is locked); storing the session in a "
                          "private file"));
  // Storing must not have unlocked the keyring in passing either.
  EXPECT_EQ(keyring.is_locked(), true);
  ASSERT_EQ(keyring.unlock(), "");
  EXPECT_EQ(secret_tool_lookup("locked-player"), "<none>");
}

// ---- Sign-in ----

class SignIn : public AccountsTest {
 protected:
  // The route reads the reply at each request, so one server serves a whole test while answer()
  // changes what it says. The lock is needed because the server's handler and the test do not run
  // on the same thread.
  void SetUp() override {
    server_.route("/login", [this](const testing::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return reply_;
    });
    http::ClientOptions options;
    // The client would otherwise reject the test server's certificate, which no public authority
    // has issued.
    options.extra_ca_file = server_.ca_file();
    client_.emplace(http::build_client("QuarnelithLauncher/test (linux-x86_64)", true, options).value());
    store_ = load();
  }
  // Applies from the next request on and stays until replaced.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    reply_ = testing::Reply::text(status, std::move(body));
  }
  Result<Account> sign_in(accounts::LoginInput input) {
    return accounts::sign_in(input, server_.url("/login"), *client_, *store_);
  }
  // Valid input by default, so that a test names only the part it is about.
  static accounts::LoginInput input(std::string username = "player", std::string password = "hunter2",
                                    std::optional<std::string> otp = std::nullopt) {
    return accounts::LoginInput{std::move(username), std::move(password), std::move(otp)};
  }

  std::mutex mutex_;
  // A minimal successful answer, used by tests that only look at the request.
  testing::Reply reply_ = testing::Reply::text(200, R"({"account_id":"acc-1","session_token":"tok"})");
  testing::HttpsServer server_;  // after what its handler uses, so that it stops before they go
  // Optional since it can be built only in SetUp, once the server's certificate file is known.
  std::optional<http::Client> client_;
  std::shared_ptr<AccountStore> store_;
};

TEST_F(SignIn, InputIsCheckedBeforeAnyRequest) {
  const std::string password_msg = "Enter your username and password.";
  const std::string code_msg = "That code is not valid.";
  // Below 256 when counted in characters but above it in bytes, which shows that the limit is on
  // bytes.
  std::string wide;  // 129 two-byte characters: 258 bytes
  for (int i = 0; i < 129; ++i) wide += "\xc3\xa9";
  struct Case {
    accounts::LoginInput input;
    std::string message;
  };
  // Each length is one above what SendsTheExactBody gets through: 256 bytes of username, 1024 of
  // password, 32 of code. U+3000 is a blank outside ASCII, so trimming has to know Unicode spaces.
  // In the last case two fields are wrong and the message for the username wins.
  const std::vector<Case> cases{
      {input(" \t\u3000"), password_msg},
      {input("player", ""), password_msg},
      {input(std::string(257, 'u')), password_msg},
      {input(wide), password_msg},
      {input("player", std::string(1025, 'p')), password_msg},
      {input("player", "pw", std::string(33, '1')), code_msg},
      {input("", "pw", std::string(33, '1')), password_msg},
  };
  for (const auto& c : cases) {
    auto result = sign_in(c.input);
    ASSERT_FALSE(result) << c.input.username;
    EXPECT_EQ(result.error().code, "invalid_input");
    EXPECT_EQ(result.error().message, c.message) << c.input.username;
    EXPECT_EQ(result.error().kind, ErrorKind::Auth);
  }
  // Counted after all cases: not one of them may have reached the server.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(SignIn, SendsTheExactBody) {
  std::string quotes;  // 32 quotation marks, each escaped
  for (int i = 0; i < 32; ++i) quotes += "\\\"";
  struct Case {
    accounts::LoginInput input;
    std::string body;
  };
  // Username and code are trimmed, the password is sent as typed, and a blank code is left out
  // altogether. The limits apply before escaping: 32 quotation marks pass though they take 64
  // bytes in the body. Control characters below 0x20 are escaped, while 0x7f, non-ASCII text and
  // the slash go out as they are.
  const std::vector<Case> cases{
      {input("  player \n", "  "), R"({"username":"player","password":"  "})"},
      {input("p", "pw", " \t "), R"({"username":"p","password":"pw"})"},
      {input("p", "pw", " 123456 "), R"({"username":"p","password":"pw","otp":"123456"})"},
      {input("p", "pw", std::string(32, '"')), R"({"username":"p","password":"pw","otp":")" + quotes + "\"}"},
      {input("q\"\\", "\b\t\n\f\r\x01\x1f\x7f\xc3\xa9/"),
       "{\"username\":\"q\\\"\\\\\",\"password\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9/\"}"},
      {input(std::string(256, 'u'), std::string(1024, 'p')),
       R"({"username":")" + std::string(256, 'u') + R"(","password":")" + std::string(1024, 'p') + "\"}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sign_in(c.input)) << c.body;
    const auto request = server_.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  }
}

TEST_F(SignIn, SuccessStoresTheSessionAndSelectsTheAccount) {
  // The id and name arrive with blanks around them and a control character within the name, all of
  // which are removed. The token's inner blank is kept and the unknown member is ignored.
  answer(200, R"({"account_id":"  acc-1 ","display_name":" Player\u0007 One ","session_token":"tok en",)"
              R"("expires_at":"2031-02-03T04:05:06Z","unknown":{"x":1}})");
  log::Capture capture;
  auto signed_in = sign_in(input());
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  EXPECT_EQ(signed_in->id, "acc-1");
  EXPECT_EQ(signed_in->display_name, "Player One");
  EXPECT_EQ(signed_in->expires_at, "2031-02-03T04:05:06Z");
  EXPECT_EQ(signed_in->storage, SessionStorage::Keychain);
  EXPECT_EQ(keychain_->entries.at("acc-1"), "tok en");
  // The returned account, the list in memory and the file must all describe the same sign-in.
  EXPECT_EQ(accounts::selected_account(*store_), *signed_in);
  EXPECT_EQ(accounts::parse_accounts_file(slurp(file())).value(), accounts::list_accounts(*store_));
  EXPECT_THAT(capture.messages(log::Level::Info, "quarnelith_core::accounts"),
              ElementsAre("signed in account \"acc-1\" (Keychain storage)"));
}

// The id check keeps out control characters only, so an id may hold a line or paragraph
// separator, or a character that turns or hides what follows it. A log reader that splits lines
// the Unicode way would see the rest as a line of its own: every log line shows the id quoted,
// each such character escaped.
TEST_F(SignIn, TheServersAccountIdReachesTheLogQuotedOnOneLine) {
  // The id as the server sends it, which must be stored unchanged, and the form in which the log
  // has to show it.
  struct Case {
    std::string name;
    std::string id;
    std::string shown;
  };
  const std::vector<Case> cases{
      {"line separator", "acc\u2028ERROR quarnelith_core::accounts: forged",
       R"("acc\u{2028}ERROR quarnelith_core::accounts: forged")"},
      {"paragraph separator", "acc\u2029ERROR forged", R"("acc\u{2029}ERROR forged")"},
      {"right-to-left override", "acc\u202e1-cca", R"("acc\u{202e}1-cca")"},
      {"zero width space", "a\u200bcc-1", R"("a\u{200b}cc-1")"},
      {"byte order mark", "\ufeffacc-1", R"("\u{feff}acc-1")"},
      {"Arabic letter mark", "acc\u061c-1", R"("acc\u{61c}-1")"},
      {"quotation mark and backslash", "a\"c\\c", R"("a\"c\\c")"},
  };
  // Looks for the UTF-8 bytes of each character that Unicode treats as a line end, and not just
  // for the line feed.
  const auto on_one_line = [](const std::string& message) {
    for (const std::string_view brk : {"\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"}) {
      if (message.find(brk) != std::string::npos) return false;
    }
    return true;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left the store failing, which would send this sign-in to a file and
    // change the logged storage.
    keychain_->failure.reset();
    answer(200, nlohmann::json{{"account_id", c.id}, {"session_token", "tok"}}.dump());
    log::Capture capture;
    auto signed_in = sign_in(input());
    ASSERT_TRUE(signed_in) << signed_in.error().text();
    EXPECT_EQ(signed_in->id, c.id);

    // Set only after the sign-in, so that the removal produces the second kind of message that
    // shows the id.
    keychain_->failure = "bus gone";
    ASSERT_TRUE(accounts::remove_account(*store_, c.id));
    EXPECT_THAT(capture.messages(log::Level::Info, "quarnelith_core::accounts"),
                ElementsAre("signed in account " + c.shown + " (Keychain storage)"));
    EXPECT_THAT(capture.messages(log::Level::Warn, "quarnelith_core::accounts"),
                ElementsAre("could not delete the keychain entry for " + c.shown + ": bus gone"));
    // Goes through the records of every level, so a further message with the raw id would be
    // caught too.
    for (const auto& record : capture.records()) EXPECT_TRUE(on_one_line(record.message)) << record.message;
  }
}

TEST_F(SignIn, DisplayNameAndExpiryFallBacks) {
  struct Case {
    std::string extra;  // more members of the answer
    std::string display_name;
    std::optional<std::string> expires_at;
  };
  // A name that is absent, null or empty after cleaning falls back to the id, and one of 70
  // characters is cut to 64. An expiry that is not a time is dropped without failing the sign-in.
  const std::vector<Case> cases{
      {"", "acc-1", std::nullopt},
      {R"(,"display_name":null,"expires_at":null)", "acc-1", std::nullopt},
      {R"(,"display_name":"\u0001\u009f ")", "acc-1", std::nullopt},
      {R"(,"display_name":")" + std::string(70, 'n') + "\"", std::string(64, 'n'), std::nullopt},
      {R"(,"expires_at":"next tuesday")", "acc-1", std::nullopt},
  };
  for (const auto& c : cases) {
    answer(200, R"({"account_id":"acc-1","session_token":"tok")" + c.extra + "}");
    auto signed_in = sign_in(input());
    ASSERT_TRUE(signed_in) << c.extra;
    EXPECT_EQ(signed_in->display_name, c.display_name) << c.extra;
    EXPECT_EQ(signed_in->expires_at, c.expires_at) << c.extra;
  }
}

TEST_F(SignIn, InvalidSuccessAnswersStoreNothing) {
  struct Case {
    std::string body;
    std::string detail;
  };
  // Parse errors carry a position: in the second case the repeated member's name ends at column
  // 30. Errors in a value name only the field and leave its content out. The third id is refused
  // for U+0085, a control character outside ASCII.
  const std::vector<Case> cases{
      {"not json", "expected ident at line 1 column 2"},
      {R"({"account_id":"a","account_id":"b","session_token":"t"})",
       "duplicate field `account_id` at line 1 column 30"},
      {R"({"session_token":"t"})", "missing field `account_id` at line 1 column 21"},
      {R"({"account_id":"a","session_token":"t"} x)", "trailing characters at line 1 column 40"},
      {R"({"account_id":"  ","session_token":"t"})", "account_id"},
      {R"({"account_id":")" + std::string(129, 'a') + R"(","session_token":"t"})", "account_id"},
      {R"({"account_id":"a\u0085b","session_token":"t"})", "account_id"},
      {R"({"account_id":"a","session_token":""})", "session_token"},
      {R"({"account_id":"a","session_token":"t\n"})", "session_token"},
      {R"({"account_id":"a","session_token":")" + std::string(16385, 't') + "\"}", "session_token"},
  };
  for (const auto& c : cases) {
    answer(200, c.body);
    auto result = sign_in(input());
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().code, "invalid_login_response") << c.body;
    EXPECT_TRUE(result.error().retryable);
    EXPECT_EQ(result.error().details, c.detail) << c.body;
  }
  // The keychain is tried only after the whole answer has passed, so none of these left a token or
  // an accounts file.
  EXPECT_TRUE(keychain_->entries.empty());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SignIn, ServerTroubleAndRefusals) {
  const std::string address = "POST " + server_.url("/login");
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
    std::string details;
  };
  const std::string long_message(310, 'x');
  std::string long_wide;
  for (int i = 0; i < 310; ++i) long_wide += "\xc3\xa9";
  // For 429 and 503 the body is ignored, even a well-formed error code, and the fixed text is
  // retryable. Other statuses use the server's code and message if they pass the checks: upper
  // case, a hyphen, 65 letters or a repeated member fall back to login_failed. Even 204 is a
  // refusal. Messages are cut by characters: 310 two-byte letters become 300, which is 600 bytes.
  const std::vector<Case> cases{
      {429, "{}", "rate_limited", "The server is busy. Try again in a moment.", address},
      {503, R"({"error":"otp_required"})", "server_error", "The Quarnelith servers are having trouble. Try again soon.",
       address},
      {401, R"({"error":"otp_required","message":"  Enter the code.\u0007 "})", "otp_required", "Enter the code.",
       "HTTP 401"},
      {403, R"({"error":"Bad_Code","message":""})", "login_failed", "Sign-in failed.", "HTTP 403"},
      {403, R"({"error":"bad-code"})", "login_failed", "Sign-in failed.", "HTTP 403"},
      {400, R"({"error":")" + std::string(65, 'a') + "\"}", "login_failed", "Sign-in failed.", "HTTP 400"},
      {400, R"({"error":"e","error":"f"})", "login_failed", "Sign-in failed.", "HTTP 400"},
      {204, "", "login_failed", "Sign-in failed.", "HTTP 204"},
      {401, R"({"message":")" + long_message + "\"}", "login_failed", std::string(300, 'x'), "HTTP 401"},
      {401, R"({"message":")" + long_wide + "\"}", "login_failed", long_wide.substr(0, 600), "HTTP 401"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    log::Capture capture;
    auto result = sign_in(input());
    ASSERT_FALSE(result) << c.status << " " << c.body;
    EXPECT_EQ(result.error().code, c.code) << c.body;
    EXPECT_EQ(result.error().message, c.message) << c.body;
    EXPECT_EQ(result.error().details, c.details) << c.body;
    // The kind separates the two groups: a refusal cannot be retried and is logged with its code,
    // while server trouble can be retried and gives no such line.
    const bool refused = result.error().kind == ErrorKind::Auth;
    EXPECT_EQ(result.error().retryable, !refused) << c.body;
    EXPECT_EQ(capture.messages(log::Level::Info, "quarnelith_core::accounts"),
              refused ? std::vector<std::string>{fmt::format("login rejected: {} (HTTP {})", c.code, c.status)}
                      : std::vector<std::string>{})
        << c.body;
  }
  EXPECT_TRUE(keychain_->entries.empty());
}

TEST_F(SignIn, OversizedAnswersAreRefusedWhateverTheStatus) {
  for (const int status : {200, 401, 503}) {
    // One byte over the limit of 65,536. The size is judged before the status, so a 401 or 503 of
    // this length does not give its usual error.
    answer(status, std::string(65'537, ' '));
    auto result = sign_in(input());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "response_too_large") << status;
    EXPECT_EQ(result.error().message, "The server sent an oversized login response.");
  }
  // Exactly the limit is read and judged.
  std::string padded = R"({"account_id":"acc-1","session_token":"tok"})";
  // Blanks after a JSON document are allowed, so the padding changes the size and nothing else.
  padded.resize(65'536, ' ');
  answer(200, padded);
  EXPECT_TRUE(sign_in(input()));
}

// The demo's sign-in endpoint speaks the protocol the launcher expects: the right password
// gives an account with a fresh token and an expiry, a wrong one the server's own failure.
TEST_F(SignIn, TheDemoEndpointSignsInItsOneAccount) {
  // A second server beside the fixture's one; the client was built with only the first one's CA
  // file, so both must be covered by it.
  testing::HttpsServer demo;
  demo.route("/v1/login",
             testing::sign_in_handler(
                 {.username = "demo", .password = "pw 1", .account_id = "demo-demo", .display_name = "Demo"}));
  // Differs from the right password only by its ending, while the blanks around the username are
  // trimmed and do no harm.
  auto wrong = accounts::sign_in(input(" demo ", "pw"), demo.url("/v1/login"), *client_, *store_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "invalid_credentials");
  EXPECT_EQ(wrong.error().details, "HTTP 401");
  auto first = accounts::sign_in(input(" demo ", "pw 1"), demo.url("/v1/login"), *client_, *store_);
  auto second = accounts::sign_in(input("demo", "pw 1"), demo.url("/v1/login"), *client_, *store_);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(first->id, "demo-demo");
  EXPECT_EQ(first->display_name, "Demo");
  EXPECT_TRUE(first->expires_at.has_value());
  // Loaded after two sign-ins of the same account, so this is what the keychain holds once the
  // second token has been stored over the first.
  auto token = accounts::load_session_token(*store_, *second);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
}

TEST_F(SignIn, SecretsNeverReachLogsOrErrors) {
  // Distinctive values, so that finding one in a log line or an error can only mean it was copied
  // there.
  const std::string password = "pw-Secret-4711";
  const std::string otp = "otp-Secret-0815";
  const std::string token = "token-Secret-1234";
  // A failing keychain adds the warning and the fallback to a file to what is searched for
  // secrets.
  keychain_->failure = "bus gone";
  log::Capture capture;
  std::vector<Error> errors;
  answer(200, R"({"account_id":"acc-1","session_token":")" + token + "\"}");
  ASSERT_TRUE(sign_in(input("player", password, otp)));
  // The last two answers contain the token and are invalid, one for its missing id and one for not
  // being JSON. An error that quoted the body would reveal it.
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {401, "{}"}, {500, "{}"}, {200, "{\"session_token\":\"" + token + "\"}"}, {200, "x" + token}}) {
    answer(status, body);
    errors.push_back(sign_in(input("player", password, otp)).error());
  }
  // Without any records the search below would pass without having looked at anything.
  ASSERT_FALSE(capture.records().empty());
  for (const auto& secret : {password, otp, token}) {
    EXPECT_FALSE(capture.contains(secret)) << secret;
    for (const auto& e : errors) EXPECT_THAT(e.text(), ::testing::Not(HasSubstr(secret)));
  }
}

// The whole road through the developer tool: a real process with no Secret Service reachable.
TEST_F(SignIn, WithoutASecretServiceTheSessionLandsInAPrivateFile) {
  answer(200, R"({"account_id":"acc-9","display_name":"Nine","session_token":"file-token"})");
  // The bus address leads nowhere, so the tool's own keychain attempt fails as on a machine
  // without a Secret Service. Standard error is dropped to leave only the JSON in the output.
  const std::string command = fmt::format(
      "echo 'pw word' | DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus {} login --root {} --url {} "
      "--username ' nine ' --password-stdin --ca {} --allowed 127.0.0.1 --permissive 2>/dev/null",
      QUARNELITH_QCORE_PATH, root_.path().string(), server_.url("/login"), server_.ca_file().string());
  const auto result = run_command(command);
  ASSERT_EQ(result.status, 0) << result.output;
  const auto printed = nlohmann::json::parse(result.output);
  EXPECT_EQ(printed["id"], "acc-9");
  EXPECT_EQ(printed["storage"], "file");
  // The line break that echo adds is not part of the password, its inner blank is, and the
  // username has been trimmed.
  EXPECT_EQ(server_.requests().back().body, R"({"username":"nine","password":"pw word"})");
  // Loaded again because the fixture's store was read before the other process wrote the file.
  auto store = load();
  const fs::path token = accounts::token_file_path(*store, "acc-9");
  EXPECT_EQ(slurp(token), "file-token");
  EXPECT_EQ(mode_of(layout_.secrets), 0700u);
  // Asks only that group and others have no access, whatever the owner's own bits are.
  EXPECT_EQ(mode_of(token) & 0077, 0u);
  EXPECT_EQ(accounts::selected_account(*store)->id, "acc-9");

  const auto listed = run_command(fmt::format("{} accounts --root {}", QUARNELITH_QCORE_PATH, root_.path().string()));
  EXPECT_EQ(nlohmann::json::parse(listed.output)["selected"], "acc-9");
}

}  // namespace
}  // namespace quarnelith

// The order counts. Changing to the private bus may replace the process, so it comes first, with
// the GoogleTest flags still in argv to be passed on. The keyring follows, because its environment
// must be set before a test opens a bus connection. InitGoogleMock then sets up GoogleTest too and
// removes the flags it knows.
int main(int argc, char** argv) {
  quarnelith::enter_private_bus(argc, argv);
  quarnelith::start_keyring();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
