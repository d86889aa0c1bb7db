/*
 * Tests kxlib::config_path, which maps a fixed table of keys to file paths. The c_ keys listed
 * resolve under XDG_CONFIG_HOME/kx, and the first call creates only that folder, owner-only. The
 * f_ and s_ keys listed resolve beside the executable's folder, where f_log_dir and f_ssl_dir are
 * made as directories. Any other key fails with "unknown path for " and the key. EnvOverride swaps
 * environment variables for a scope, and the fixture points XDG_CONFIG_HOME at a temporary folder.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "kxlib/layout.h"
#include "kxlib/platform/platform.h"

namespace {

namespace fs = std::filesystem;
using kxlib::config_path;

// Sets an environment variable for the test's lifetime and restores it after.
class EnvOverride {
public:
    // Saves any current value first, then sets the new one or, when value is null, unsets the
    // variable.
    EnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Puts back the saved value, or unsets the variable if it had none before.
    ~EnvOverride() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the override; every caller here passes a
    // string literal.
    const char* name_;
    std::optional<std::string> old_;
};

class ConfigPathTest : public ::testing::Test {
protected:
    // Held in an optional so TearDown can restore the variable before root_ removes the folder it
    // points to.
    void SetUp() override {
        xdg_.emplace("XDG_CONFIG_HOME", (root_ / "cfg").string().c_str());
    }
    void TearDown() override {
        xdg_.reset();
    }
    // The per-user folder is XDG_CONFIG_HOME with "kx" appended.
    std::string config_dir() const { return (root_ / "cfg" / "kx").string(); }

    kxtest::TempDir root_{"kx_layout"};
    std::optional<EnvOverride> xdg_;
};

TEST_F(ConfigPathTest, ConfigKeysCreateTheOwnerOnlyFolderOnce) {
    const std::pair<const char*, const char*> cases[] = {
        {"c_login_ticket", "login_ticket.db"}, {"c_login_history", "login_history.db"},
        {"c_cert", "cert.db"},                 {"c_preference", "preference.db"},
        {"c_path_expand", "path_expand.db"},   {"c_version_status", "version_status.db"},
    };
    // The folder is absent at the start, so its creation can be attributed to config_path.
    ASSERT_FALSE(fs::exists(root_ / "cfg"));
    for (const auto& [key, name] : cases) {
        SCOPED_TRACE(key);
        // A second call on the same key must return the same path and must not fail because the
        // folder already exists.
        for (int round = 0; round < 2; ++round) {
            auto path = config_path(key);
            ASSERT_TRUE(path) << path.error();
            EXPECT_EQ(*path, config_dir() + "/" + name);
        }
        EXPECT_FALSE(fs::exists(config_dir() + "/" + name));  // only the folder is created
    }
    ASSERT_TRUE(fs::is_directory(config_dir()));
    // The permission bits must be exactly owner read, write and execute (0700), with nothing for
    // group or others.
    EXPECT_EQ(fs::status(config_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ConfigPathTest, ExecutableKeysResolveBesideTheExecutable) {
    auto exe = kxlib::platform::exe_dir();
    ASSERT_TRUE(exe) << exe.error();
    const std::pair<const char*, const char*> files[] = {
        {"f_config", "kxs.cfg"},
        {"s_change", "change.db"},
        {"s_change_desc", "change_desc.db"},
        {"s_change_host", "change_host.db"},
        {"s_change_status", "change_status.db"},
        {"s_change_time", "change_time.db"},
        {"s_color", "color.db"},
        {"s_edit", "edit.db"},
        {"s_edit_op", "edit_op.db"},
        {"s_edit_src", "edit_src.db"},
        {"s_erasing", "erasing.db"},
        {"s_file", "file.db"},
        {"s_file_change", "file_change.db"},
        {"s_file_op", "file_op.db"},
        {"s_file_size", "file_size.db"},
        {"s_file_src", "file_src.db"},
        {"s_group", "group.db"},
        {"s_hash", "hash.db"},
        {"s_host", "host.db"},
        {"s_local", "local.db"},
        {"s_lock", "lock.db"},
        {"s_login", "login.db"},
        {"s_mac", "mac.db"},
        {"s_pending_writing", "pending_writing.db"},
        {"s_privilege", "privilege.db"},
        {"s_shelve", "shelve.db"},
        {"s_ssl_group", "ssl_group.db"},
        {"s_user", "user.db"},
        {"s_workspace", "workspace.db"},
    };
    for (const auto& [key, name] : files) {
        SCOPED_TRACE(key);
        const std::string expected = *exe + "/" + name;
        // Notes whether the file already sits beside the test executable, so the check is only
        // that config_path neither creates nor removes it.
        const bool existed = fs::exists(expected);
        auto path = config_path(key);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, expected);
        EXPECT_EQ(fs::exists(expected), existed);  // nothing is created
    }
    EXPECT_FALSE(fs::exists(root_ / "cfg"));

    // Unlike the file keys, these two directory keys make their folder; the test removes only the
    // folders it caused to be created.
    for (const auto& [key, name] : {std::pair{"f_log_dir", "log"}, std::pair{"f_ssl_dir", "ssl"}}) {
        SCOPED_TRACE(key);
        const std::string expected = *exe + "/" + name;
        const bool existed = fs::exists(expected);
        auto path = config_path(key);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, expected);
        EXPECT_TRUE(fs::is_directory(expected));
        // A folder that existed before the test is left in place.
        if (!existed) fs::remove(expected);
    }
}

TEST_F(ConfigPathTest, KeysOutsideTheTableAreUnknown) {
    // Only exact table keys match: a changed case, a leading or trailing space, an empty key, a
    // bare prefix, a missing or wrong prefix, or a plural each fail.
    for (const char* key : {"C_login_ticket", "c_Login_ticket", "c_login_ticket ", " s_user", "", "c", "c_",
                            "login_ticket", "x_user", "s_users"}) {
        auto path = config_path(key);
        ASSERT_FALSE(path) << key;
        EXPECT_EQ(path.error(), std::string("unknown path for ") + key);
    }
    EXPECT_FALSE(fs::exists(root_ / "cfg"));
}

TEST_F(ConfigPathTest, MissingConfigBaseFails) {
    // Without an absolute XDG_CONFIG_HOME and without HOME there is no per-user folder.
    for (const char* xdg : {static_cast<const char*>(nullptr), "relative/cfg"}) {
        // The nested overrides restore in reverse order at the end of each pass. The null case
        // unsets the variable and the relative path is rejected.
        EnvOverride x("XDG_CONFIG_HOME", xdg);
        EnvOverride home("HOME", nullptr);
        auto path = config_path("c_login_ticket");
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error(), "failed to get config dir");
    }
    // Executable keys do not need it.
    EnvOverride home("HOME", nullptr);
    // Even with HOME unset, an executable key still resolves.
    EXPECT_TRUE(config_path("s_user"));
}

TEST_F(ConfigPathTest, FolderCreationFailureCarriesTheSystemText) {
    // A regular file stands where the config folder must go, so creating the folder fails.
    std::ofstream(root_ / "plain") << "x";
    EnvOverride x("XDG_CONFIG_HOME", (root_ / "plain").string().c_str());
    auto path = config_path("c_login_history");
    ASSERT_FALSE(path);
    // The error is the system's message followed by its error code.
    EXPECT_EQ(path.error(), "File exists (os error 17)");
}

}  // namespace
