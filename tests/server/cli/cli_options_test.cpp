#include "cli/cli_options.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace velmo::server {
namespace {

TEST(CliOptions, DefaultsAndEveryOption) {
    std::string error;
    const auto defaults = parseCli({}, &error);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->host, "127.0.0.1");
    EXPECT_EQ(defaults->port, 8640);
    EXPECT_EQ(defaults->db_path, "");
    EXPECT_EQ(defaults->threads, 2);
    EXPECT_EQ(defaults->worker_threads, 32);
    EXPECT_FALSE(defaults->quiet);

    const auto all = parseCli({"--listen", "[::1]:9000", "--db", "/tmp/x.sqlite", "--public-url",
                               "https://canvas.example/app", "--threads", "3", "--worker-threads",
                               "40", "--idle-timeout", "1.5", "--request-timeout", "3", "--quiet",
                               "--help", "--version"},
                              &error);
    ASSERT_TRUE(all) << error;
    EXPECT_EQ(all->host, "::1");
    EXPECT_EQ(all->port, 9000);
    EXPECT_EQ(all->db_path, "/tmp/x.sqlite");
    EXPECT_EQ(all->public_url, "https://canvas.example/app/");
    EXPECT_EQ(all->threads, 3);
    EXPECT_EQ(all->worker_threads, 40);
    EXPECT_DOUBLE_EQ(all->idle_timeout_s, 1.5);
    EXPECT_DOUBLE_EQ(all->request_timeout_s, 3);
    EXPECT_TRUE(all->quiet);
    EXPECT_TRUE(all->help);
    EXPECT_TRUE(all->version);
}

TEST(CliOptions, RendersInFlightStayBelowTheWorkerThreads) {
    std::string error;
    EXPECT_EQ(parseCli({}, &error)->max_renders, 4);
    struct Case {
        std::vector<std::string> args;
        std::optional<int> max_renders; // nothing: refused
    };
    const Case cases[] = {
        {{"--max-renders", "0"}, 0},
        {{"--max-renders", "31"}, 31},
        {{"--max-renders", "32"}, std::nullopt},
        {{"--worker-threads", "2", "--max-renders", "1"}, 1},
        {{"--max-renders", "2", "--worker-threads", "2"}, std::nullopt},
        {{"--worker-threads", "3"}, 2},
        {{"--worker-threads", "1"}, 0},
        {{"--worker-threads", "1", "--max-renders", "0"}, 0},
        {{"--max-renders", "-1"}, std::nullopt},
        {{"--max-renders", "x"}, std::nullopt},
        {{"--max-renders"}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parseCli(c.args, &error);
        ASSERT_EQ(parsed.has_value(), c.max_renders.has_value()) << c.args.back();
        if (parsed) {
            EXPECT_EQ(parsed->max_renders, *c.max_renders) << c.args.back();
        }
    }
}

TEST(CliOptions, RenderCacheIsBoundedInMibAndZeroTurnsItOff) {
    std::string error;
    EXPECT_EQ(parseCli({}, &error)->render_cache_bytes, 256u << 20);
    struct Case {
        std::vector<std::string> args;
        std::optional<size_t> bytes; // nothing: refused
    };
    const Case cases[] = {
        {{"--render-cache-mb", "0"}, 0},
        {{"--render-cache-mb", "1"}, 1u << 20},
        {{"--render-cache-mb", "0.5"}, 1u << 19},
        {{"--render-cache-mb", "4096"}, 4096ull << 20},
        {{"--no-limits", "--render-cache-mb", "8"}, 8u << 20},
        {{"--no-limits"}, 256u << 20}, // not a limit on clients
        {{"--render-cache-mb", "-1"}, std::nullopt},
        {{"--render-cache-mb", "1000001"}, std::nullopt},
        {{"--render-cache-mb", "lots"}, std::nullopt},
        {{"--render-cache-mb"}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parseCli(c.args, &error);
        ASSERT_EQ(parsed.has_value(), c.bytes.has_value()) << c.args.back();
        if (parsed) {
            EXPECT_EQ(parsed->render_cache_bytes, *c.bytes) << c.args.back();
        }
    }
}

TEST(CliOptions, RenderFolderIsAFolderOrNone) {
    std::string error;
    EXPECT_EQ(parseCli({}, &error)->render_folder, "");
    EXPECT_EQ(parseCli({"--render-folder", "/var/renders"}, &error)->render_folder, "/var/renders");
    EXPECT_EQ(parseCli({"--render-folder", "none"}, &error)->render_folder, "none");
    EXPECT_FALSE(parseCli({"--render-folder", ""}, &error));
    EXPECT_FALSE(parseCli({"--render-folder"}, &error));
}

TEST(CliOptions, WebFolderDefaultsToTheBuildsAndMayBeTurnedOff) {
    std::string error;
    EXPECT_EQ(defaultWebFolder(), VELMO_TEST_WEB_FOLDER);
    EXPECT_EQ(parseCli({}, &error)->web_folder, VELMO_TEST_WEB_FOLDER);
    EXPECT_EQ(parseCli({"--web-folder", "/usr/share/x"}, &error)->web_folder, "/usr/share/x");
    EXPECT_EQ(parseCli({"--web-folder", ""}, &error)->web_folder, "");
    EXPECT_FALSE(parseCli({"--web-folder"}, &error));
    EXPECT_NE(error.find("--web-folder"), std::string::npos);
    EXPECT_NE(usageText().find("--web-folder DIR"), std::string::npos);
    EXPECT_NE(usageText().find(VELMO_TEST_WEB_FOLDER), std::string::npos);
}

TEST(CliOptions, EventStreamOptions) {
    std::string error;
    const auto defaults = parseCli({}, &error);
    ASSERT_TRUE(defaults);
    EXPECT_DOUBLE_EQ(defaults->stream_keepalive_s, 20);
    EXPECT_EQ(defaults->max_streams, 10000);
    EXPECT_EQ(defaults->max_streams_per_address, 64);
    const auto set = parseCli(
        {"--stream-keepalive", "0.5", "--max-streams", "2000", "--max-streams-per-address", "7"},
        &error);
    ASSERT_TRUE(set) << error;
    EXPECT_DOUBLE_EQ(set->stream_keepalive_s, 0.5);
    EXPECT_EQ(set->max_streams, 2000);
    EXPECT_EQ(set->max_streams_per_address, 7);
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--stream-keepalive", "0"},
                                               {"--max-streams", "0"},
                                               {"--max-streams-per-address", "x"},
                                               {"--max-streams"}}) {
        EXPECT_FALSE(parseCli(bad, &error)) << bad[0];
    }
}

TEST(CliOptions, LiveDrawingHasPublicDefaultsOptionsAndAWayOff) {
    std::string error;
    const auto defaults = parseCli({}, &error);
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->live.enabled);
    EXPECT_EQ(defaults->live.progress, (BucketRule{60, 60}));
    EXPECT_EQ(defaults->live.progress_bytes, (BucketRule{64 * 1024, 64 * 1024}));
    EXPECT_EQ(defaults->live.max_present, 200u);
    const auto set =
        parseCli({"--progress-rate", "30", "--progress-burst", "90", "--progress-kib-rate", "8",
                  "--progress-kib-burst", "16", "--max-present", "5", "--no-live"},
                 &error);
    ASSERT_TRUE(set) << error;
    EXPECT_FALSE(set->live.enabled);
    EXPECT_EQ(set->live.progress, (BucketRule{30, 90}));
    EXPECT_EQ(set->live.progress_bytes, (BucketRule{8 * 1024, 16 * 1024}));
    EXPECT_EQ(set->live.max_present, 5u);
    const auto unlimited = parseCli({"--no-limits"}, &error);
    ASSERT_TRUE(unlimited);
    EXPECT_TRUE(unlimited->live.progress.off());
    EXPECT_TRUE(unlimited->live.progress_bytes.off());
    EXPECT_FALSE(parseCli({"--progress-burst", "0"}, &error));
    EXPECT_FALSE(parseCli({"--max-present", "-1"}, &error));
    for (const char* option :
         {"--no-live", "--progress-rate", "--progress-kib-rate", "--max-present"}) {
        EXPECT_NE(usageText().find(option), std::string::npos) << option;
    }
}

TEST(CliOptions, LimitsHavePublicDefaultsOptionsAndAWayOff) {
    std::string error;
    const auto defaults = parseCli({}, &error);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->client_limits.appends, (BucketRule{10, 100}));
    EXPECT_EQ(defaults->client_limits.polls, (BucketRule{20, 200}));
    EXPECT_EQ(defaults->client_limits.uploads, (BucketRule{0.5, 30}));
    EXPECT_EQ(defaults->client_limits.upload_bytes, (BucketRule{1 << 20, 64 << 20}));
    EXPECT_EQ(defaults->max_canvas_strokes, 200'000);
    EXPECT_EQ(defaults->max_canvas_bytes, 256ll << 20);
    EXPECT_EQ(defaults->max_connections_per_address, 256u);
    EXPECT_EQ(defaults->reply_budget, 256u << 20);
    EXPECT_EQ(defaults->reply_budget_per_connection, 2u << 20);

    const auto set = parseCli({"--append-rate",
                               "2.5",
                               "--append-burst",
                               "7",
                               "--poll-rate",
                               "3",
                               "--poll-burst",
                               "9",
                               "--upload-rate",
                               "0.25",
                               "--upload-burst",
                               "4",
                               "--upload-kib-rate",
                               "10",
                               "--upload-mib-burst",
                               "16",
                               "--max-canvas-strokes",
                               "1000",
                               "--max-canvas-mib",
                               "5",
                               "--max-connections-per-address",
                               "8",
                               "--reply-budget",
                               "32",
                               "--reply-budget-per-connection",
                               "512"},
                              &error);
    ASSERT_TRUE(set) << error;
    EXPECT_EQ(set->client_limits.appends, (BucketRule{2.5, 7}));
    EXPECT_EQ(set->client_limits.polls, (BucketRule{3, 9}));
    EXPECT_EQ(set->client_limits.uploads, (BucketRule{0.25, 4}));
    EXPECT_EQ(set->client_limits.upload_bytes, (BucketRule{10 << 10, 16 << 20}));
    EXPECT_EQ(set->max_canvas_strokes, 1000);
    EXPECT_EQ(set->max_canvas_bytes, 5 << 20);
    EXPECT_EQ(set->max_connections_per_address, 8u);
    EXPECT_EQ(set->reply_budget, 32u << 20);
    EXPECT_EQ(set->reply_budget_per_connection, 512u << 10);

    // Off, all at once, then one set again.
    const auto off = parseCli({"--no-limits", "--max-connections-per-address", "4"}, &error);
    ASSERT_TRUE(off) << error;
    EXPECT_TRUE(off->client_limits.appends.off());
    EXPECT_TRUE(off->client_limits.polls.off());
    EXPECT_TRUE(off->client_limits.uploads.off());
    EXPECT_TRUE(off->client_limits.upload_bytes.off());
    EXPECT_EQ(off->max_canvas_strokes, 0);
    EXPECT_EQ(off->max_canvas_bytes, 0);
    EXPECT_EQ(off->reply_budget, 0u);
    EXPECT_EQ(off->max_connections_per_address, 4u);

    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--append-rate", "-1"},
                                               {"--append-burst", "0"},
                                               {"--poll-rate", "x"},
                                               {"--upload-mib-burst", "0"},
                                               {"--max-canvas-mib", "-5"},
                                               {"--reply-budget-per-connection", "64"},
                                               {"--max-connections-per-address"}}) {
        EXPECT_FALSE(parseCli(bad, &error)) << bad[0];
        EXPECT_NE(error.find(bad[0]), std::string::npos) << error;
    }
}

TEST(CliOptions, RefusesBadValuesWithAMessage) {
    const std::vector<std::vector<std::string>> bad = {
        {"--listen"},        {"--listen", "8640"},  {"--listen", "host:99999"},
        {"--listen", ":80"}, {"--db", ""},          {"--public-url", "ftp://x"},
        {"--threads", "0"},  {"--threads", "lots"}, {"--idle-timeout", "-1"},
        {"--frobnicate"},
    };
    for (const auto& args : bad) {
        std::string error;
        EXPECT_FALSE(parseCli(args, &error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

std::string writeConfig(const testing::TempDir& dir, const std::string& text) {
    const std::string path = dir.file("server.conf");
    std::ofstream(path) << text;
    return path;
}

TEST(CliOptions, ConfigFileSetsTheOptionsAndTheCommandLineWins) {
    testing::TempDir dir;
    const std::string path = writeConfig(dir, "# the public server\n"
                                              "\n"
                                              "listen = 0.0.0.0:9000\n"
                                              "  db=/var/lib/v/server.sqlite  \n"
                                              "\tthreads\t=\t3\r\n"
                                              "   # an indented comment = not a setting\n"
                                              "quiet = yes\n"
                                              "no-live = false\n"
                                              "append-rate = 5\n"
                                              "reply-budget = 64\n"
                                              "log-format = json\n"
                                              "trusted-proxy = 10.0.0.1, 10.0.0.2\n"
                                              "public-url = https://c.example/a=b#top\n");
    std::string error;
    const auto read = parseCli({"--config", path}, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->host, "0.0.0.0");
    EXPECT_EQ(read->port, 9000);
    EXPECT_EQ(read->db_path, "/var/lib/v/server.sqlite");
    EXPECT_EQ(read->threads, 3);
    EXPECT_TRUE(read->quiet);
    EXPECT_TRUE(read->live.enabled);
    EXPECT_DOUBLE_EQ(read->client_limits.appends.rate, 5);
    EXPECT_EQ(read->reply_budget, size_t{64} << 20);
    EXPECT_EQ(read->log_format, LogFormat::Json);
    EXPECT_EQ(read->trusted_proxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(read->public_url, "https://c.example/a=b#top/");

    // Before or after --config, the command line's value is the one taken; unset ones stay.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--listen", "127.0.0.1:0", "--trusted-proxy", "::1", "--config", path},
             {"--config", path, "--trusted-proxy", "::1", "--listen", "127.0.0.1:0"}}) {
        const auto both = parseCli(args, &error);
        ASSERT_TRUE(both) << error;
        EXPECT_EQ(both->host, "127.0.0.1");
        EXPECT_EQ(both->port, 0);
        EXPECT_EQ(both->trusted_proxies, std::vector<std::string>{"::1"});
        EXPECT_EQ(both->db_path, "/var/lib/v/server.sqlite");
        EXPECT_EQ(both->threads, 3);
    }
    // The file's --no-limits is overruled by a single limit given on the command line, and
    // the command line's --no-limits overrules the file's limits.
    const std::string off = writeConfig(dir, "no-limits = true\nmax-renders = 40\n");
    const auto single =
        parseCli({"--append-rate", "7", "--config", off, "--worker-threads", "64"}, &error);
    ASSERT_TRUE(single) << error;
    EXPECT_DOUBLE_EQ(single->client_limits.appends.rate, 7);
    EXPECT_DOUBLE_EQ(single->client_limits.polls.rate, 0);
    EXPECT_EQ(single->max_renders, 40);
    // The bound between two settings holds across the file and the command line.
    EXPECT_FALSE(parseCli({"--config", off}, &error));
    EXPECT_NE(error.find("--max-renders must be below --worker-threads"), std::string::npos);
    const std::string limited = writeConfig(dir, "append-rate = 5\n");
    EXPECT_DOUBLE_EQ(
        parseCli({"--no-limits", "--config", limited}, &error)->client_limits.appends.rate, 0);
    EXPECT_NE(usageText().find("--config FILE"), std::string::npos);
}

TEST(CliOptions, ConfigFileFaultsNameTheFileAndLine) {
    testing::TempDir dir;
    struct Case {
        std::string text;
        std::string error; // after "FILE:"
    };
    const Case cases[] = {
        {"listen = 127.0.0.1:1\nfrobnicate = 3\n", "2: unknown setting frobnicate"},
        {"# c\n\nthreads = 0\n", "3: --threads wants a number from 1 to 64"},
        {"threads =\n", "1: --threads wants a number from 1 to 64"},
        {"db = a\n\ndb = b\n", "3: db is set again (first on line 1)"},
        {"quiet\n", "1: wants name = value, not quiet"},
        {"= 3\n", "1: wants name = value, not = 3"},
        {"quiet = 1\n", "1: quiet wants true, false, yes or no, not 1"},
        {"listen = 1:2\nconfig = other.conf\n", "2: config cannot be set"},
        {"help = true\n", "1: unknown setting help"},
        {"--listen = 127.0.0.1:1\n", "1: unknown setting --listen"},
        {"append-rate = -1\n", "1: --append-rate wants a number from 0 to 1000000"},
        {"trusted-proxy = 10.0.0.1, host.example\n",
         "1: --trusted-proxy wants an IP address, not host.example"},
        {"trusted-proxy =\n", "1: --trusted-proxy wants an IP address"},
    };
    for (const Case& c : cases) {
        const std::string path = writeConfig(dir, c.text);
        std::string error;
        EXPECT_FALSE(parseCli({"--config", path}, &error)) << c.text;
        EXPECT_EQ(error.rfind(path + ":" + c.error, 0), 0u) << c.text << " -> " << error;
    }
    std::string error;
    const std::string missing = dir.file("missing.conf");
    EXPECT_FALSE(parseCli({"--config", missing}, &error));
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    const std::string good = writeConfig(dir, "threads = 2\n");
    EXPECT_FALSE(parseCli({"--config"}, &error));
    EXPECT_FALSE(parseCli({"--config", ""}, &error));
    EXPECT_FALSE(parseCli({"--config", good, "--config", good}, &error));
    EXPECT_NE(error.find("twice"), std::string::npos) << error;
    // A fault on the command line is still the command line's, file or no file.
    EXPECT_FALSE(parseCli({"--config", good, "--threads", "0"}, &error));
    EXPECT_EQ(error, "--threads wants a number from 1 to 64");
}

TEST(CliOptions, DatabaseLivesInTheUsersDataFolder) {
    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(defaultDatabasePath(), "/data/home/velmorastra/server.sqlite");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(defaultDatabasePath(), "/home/someone/.local/share/velmorastra/server.sqlite");
}

TEST(CliOptions, APostgresqlUriIsADatabaseOfItsOwnKind) {
    std::string error;
    const auto options =
        parseCli({"--db", "postgresql://velmo:secret@db.test:5432/canvas?sslmode=require"}, &error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->db_path, "postgresql://velmo:secret@db.test:5432/canvas?sslmode=require");
    const std::pair<const char*, bool> cases[] = {
        {"postgresql://db.test/canvas", true},
        {"postgres://velmo@127.0.0.1:5433/x", true},
        {"postgresql:///canvas?host=/run/postgresql", true},
        {"/var/lib/velmorastra/server.sqlite", false},
        {"server.sqlite", false},
        {"./postgresql://odd-file-name", false},
        {"POSTGRESQL://db/x", false}, // a file name, as libpq's scheme is lower case
    };
    for (const auto& [db, postgres] : cases) {
        EXPECT_EQ(isPostgresUri(db), postgres) << db;
    }
    EXPECT_NE(usageText().find("--db postgresql://"), std::string::npos);
}

TEST(CliOptions, LogFormatIsTextOrJson) {
    std::string error;
    EXPECT_EQ(parseCli({}, &error)->log_format, LogFormat::Text);
    EXPECT_EQ(parseCli({"--log-format", "json"}, &error)->log_format, LogFormat::Json);
    EXPECT_EQ(parseCli({"--log-format", "json", "--log-format", "text"}, &error)->log_format,
              LogFormat::Text);
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--log-format", "JSON"}, {"--log-format", ""}, {"--log-format"}}) {
        EXPECT_FALSE(parseCli(bad, &error)) << bad.size();
        EXPECT_NE(error.find("--log-format"), std::string::npos) << error;
    }
    EXPECT_NE(usageText().find("--log-format FORMAT"), std::string::npos);
}

TEST(CliOptions, HelpSaysTheAppTakesHttpsImageUrls) {
    const std::string usage = usageText();
    EXPECT_EQ(usage.find("only http://"), std::string::npos);
    EXPECT_NE(usage.find("http:// or https://"), std::string::npos);
    std::string error;
    EXPECT_EQ(parseCli({"--public-url", "https://c.example"}, &error)->public_url,
              "https://c.example/");
}

TEST(CliOptions, BackupTakesOneDatabaseAndOneNewFile) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::pair<std::string, std::string>> read; // nothing: refused
    };
    const Case cases[] = {
        {{"--db", "/srv/c.sqlite", "/backups/c.sqlite"},
         std::pair<std::string, std::string>{"/srv/c.sqlite", "/backups/c.sqlite"}},
        {{"copy.sqlite", "--db", "c.sqlite"},
         std::pair<std::string, std::string>{"c.sqlite", "copy.sqlite"}},
        {{"copy.sqlite"}, std::pair<std::string, std::string>{"", "copy.sqlite"}},
        {{}, std::nullopt},
        {{"--db", "c.sqlite"}, std::nullopt},
        {{"--db"}, std::nullopt},
        {{"--db", "", "out"}, std::nullopt},
        {{"a", "b"}, std::nullopt},
        {{"--quiet", "out"}, std::nullopt},
        {{"--db", "postgresql://u@h/db", "out"}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto read = parseBackupCli(c.args, &error);
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.args.size() << " " << error;
        if (read) {
            EXPECT_EQ(read->db_path, c.read->first);
            EXPECT_EQ(read->out, c.read->second);
        } else {
            EXPECT_NE(error.find("backup"), std::string::npos) << error;
        }
    }
    EXPECT_NE(usageText().find("velmorastra-server backup [--config FILE] [--db FILE] OUT"),
              std::string::npos);
    EXPECT_NE(usageText().find("pg_dump"), std::string::npos);
}

TEST(CliOptions, BackupTakesTheDatabaseOfTheConfigFileAndTheCommandLineWins) {
    testing::TempDir dir;
    const auto config = [&dir](const std::string& name, const std::string& text) {
        const std::string path = dir.file(name);
        std::ofstream(path) << text;
        return path;
    };
    const std::string service = config(
        "service.conf", "# the service's\nlisten = 127.0.0.1:8640\ndb = /var/lib/v.sqlite\n");
    const std::string no_db = config("no-db.conf", "quiet = yes\n");
    const std::string broken = config("broken.conf", "db = /x.sqlite\nthreads = many\n");
    const std::string postgres = config("pg.conf", "db = postgresql://u@h/velmorastra\n");
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> db; // nothing: refused
        std::string said = "";         // in the refusal
    };
    const Case cases[] = {
        {{"--config", service, "out"}, "/var/lib/v.sqlite"},
        {{"out", "--config", service}, "/var/lib/v.sqlite"},
        {{"--db", "/srv/c.sqlite", "--config", service, "out"}, "/srv/c.sqlite"},
        {{"--config", service, "--db", "/srv/c.sqlite", "out"}, "/srv/c.sqlite"},
        {{"--config", no_db, "out"}, ""},
        // A fault in the file is named as the server names it, even where --db wins.
        {{"--config", broken, "out"}, std::nullopt, broken + ":2: "},
        {{"--db", "/srv/c.sqlite", "--config", broken, "out"}, std::nullopt, broken + ":2: "},
        {{"--config", postgres, "out"}, std::nullopt, "pg_dump"},
        {{"--config", dir.file("missing.conf"), "out"}, std::nullopt, "cannot be read"},
        {{"--config", service, "--config", service, "out"}, std::nullopt, "twice"},
        {{"--config", "", "out"}, std::nullopt, "wants a file name"},
        {{"out", "--config"}, std::nullopt, "wants a file name"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto read = parseBackupCli(c.args, &error);
        ASSERT_EQ(read.has_value(), c.db.has_value()) << c.args[1] << " " << error;
        if (read) {
            EXPECT_EQ(read->db_path, *c.db);
            EXPECT_EQ(read->out, "out");
        } else {
            EXPECT_NE(error.find(c.said), std::string::npos) << error;
        }
    }
}

TEST(CliOptions, AdminTokenFileTurnsTheAdminRoutesOnFromTheCommandLineOrTheFile) {
    std::string error;
    EXPECT_EQ(parseCli({}, &error)->admin_token_file, "");
    EXPECT_EQ(parseCli({"--admin-token-file", "/etc/t"}, &error)->admin_token_file, "/etc/t");
    EXPECT_FALSE(parseCli({"--admin-token-file", ""}, &error));
    EXPECT_NE(error.find("--admin-token-file"), std::string::npos);
    EXPECT_FALSE(parseCli({"--admin-token-file"}, &error));
    testing::TempDir dir;
    const std::string path = writeConfig(dir, "admin-token-file = /etc/velmo/admin\n");
    const auto read = parseCli({"--config", path}, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->admin_token_file, "/etc/velmo/admin");
    EXPECT_EQ(parseCli({"--config", path, "--admin-token-file", "/x"}, &error)->admin_token_file,
              "/x");
    EXPECT_NE(usageText().find("--admin-token-file FILE"), std::string::npos);
}

TEST(CliOptions, MetricsAccessIsNetworksAndATokenFileOnTheCommandLineOrInTheFile) {
    std::string error;
    const auto defaults = parseCli({}, &error);
    EXPECT_TRUE(defaults->metrics_allow.empty());
    EXPECT_EQ(defaults->metrics_token_file, "");
    const auto given = parseCli({"--metrics-allow", "10.0.0.0/8", "--metrics-allow", "::1",
                                 "--metrics-token-file", "/etc/velmo/metrics"},
                                &error);
    ASSERT_TRUE(given) << error;
    EXPECT_EQ(given->metrics_allow, (std::vector<AddressRange>{*parseAddressRange("10.0.0.0/8"),
                                                               *parseAddressRange("::1")}));
    EXPECT_EQ(given->metrics_token_file, "/etc/velmo/metrics");
    for (const auto& bad : std::vector<std::vector<std::string>>{{"--metrics-allow", "10.0.0.0/40"},
                                                                 {"--metrics-allow", "host"},
                                                                 {"--metrics-allow"},
                                                                 {"--metrics-token-file", ""}}) {
        EXPECT_FALSE(parseCli(bad, &error)) << bad[0];
        EXPECT_EQ(error.rfind(bad[0], 0), 0u) << error;
    }
    // One line of the file lists every network; the command line's list replaces it.
    testing::TempDir dir;
    const std::string path = writeConfig(dir, "metrics-allow = 192.168.0.0/16, 2001:db8::/32\n"
                                              "metrics-token-file = /etc/velmo/metrics\n");
    const auto read = parseCli({"--config", path}, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->metrics_allow,
              (std::vector<AddressRange>{*parseAddressRange("192.168.0.0/16"),
                                         *parseAddressRange("2001:db8::/32")}));
    EXPECT_EQ(read->metrics_token_file, "/etc/velmo/metrics");
    const auto both = parseCli({"--metrics-allow", "10.1.1.1", "--config", path}, &error);
    ASSERT_TRUE(both) << error;
    EXPECT_EQ(both->metrics_allow, std::vector<AddressRange>{*parseAddressRange("10.1.1.1")});
    const std::string wrong = writeConfig(dir, "metrics-allow = 10.0.0.1, 10.0.0.300\n");
    EXPECT_FALSE(parseCli({"--config", wrong}, &error));
    EXPECT_EQ(error, wrong + ":1: --metrics-allow wants an IP address or ADDRESS/BITS, not "
                             "10.0.0.300");
    EXPECT_NE(usageText().find("--metrics-allow ADDRESS[/BITS]"), std::string::npos);
}

} // namespace
} // namespace velmo::server
