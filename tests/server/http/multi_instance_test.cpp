#include "canvas/stroke_text.h"
#include "canvas/surface.h"
#include "png/png_encoder.h"
#include "support/pg_cluster.h"
#include "support/raw_stream.h"
#include "support/server_process.h"
#include "wire/command_parser.h"
#include "wire/command_text.h"
#include "wire/key_header.h"
#include "wire/reply_line.h"
#include "wire/stroke_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace velmo::server {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::getRequest;
using testing::postRequest;
using testing::RawStream;
using testing::ServerProcess;

constexpr const char* Canvas = "anna@20100704123456789";

canvas::MWStroke stroke(const std::string& user, int64_t client_time, int points = 2) {
    canvas::MWStroke s;
    s.client_time = client_time;
    s.user_name = user;
    s.pen_properties = {static_cast<int32_t>(0xFF000000u), 2999, 128};
    for (int i = 0; i < points; ++i) {
        s.points_x.push_back(1000 * i + static_cast<int>(client_time % 1000));
        s.points_y.push_back(2000 * i);
    }
    return s;
}

std::vector<canvas::MWStroke> strokesOf(const std::string& body) {
    std::vector<canvas::MWStroke> strokes;
    for (const auto line : wire::splitReplyLines(body)) {
        if (wire::classifyReplyLine(line).kind == wire::ReplyLineKind::Stroke) {
            strokes.push_back(canvas::stroke_from_text(line, wire::ServerPixelScale));
        }
    }
    return strokes;
}

size_t deleteNotices(const std::string& body) {
    size_t count = 0;
    for (const auto line : wire::splitReplyLines(body)) {
        count += wire::classifyReplyLine(line).kind == wire::ReplyLineKind::Delete;
    }
    return count;
}

bool eventually(const std::function<bool()>& done) {
    const auto deadline = testing::Clock::now() + 10s;
    while (!done()) {
        if (testing::Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Two server instances on one throw-away PostgreSQL database, as behind a load balancer.
class MultiInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cluster.running()) {
            GTEST_SKIP() << cluster.problem();
        }
        for (int i = 0; i < 2; ++i) {
            servers[i] = std::make_unique<ServerProcess>(
                cluster.uri(), dir.file("server" + std::to_string(i) + ".log"),
                std::vector<std::string>{"--quiet"});
            ASSERT_TRUE(servers[i]->start()) << servers[i]->log();
        }
    }

    int port(int i) const { return servers[i]->port(); }

    std::optional<testing::HttpReply> exchange(int i, const std::string& request) {
        Connection connection(port(i));
        if (!connection.connected() || !connection.send(request)) {
            return std::nullopt;
        }
        return connection.read(10s);
    }
    std::string command(int i, const std::string& body) {
        const auto reply = exchange(i, postRequest("/", body));
        EXPECT_TRUE(reply && reply->status == 200) << body;
        return reply ? reply->body : std::string();
    }
    std::string poll(int i, const std::string& user) {
        return command(i, wire::appendCommand(Canvas, stroke(user, 1, 0)));
    }

    testing::TempDir dir;
    testing::PgCluster cluster;
    std::unique_ptr<ServerProcess> servers[2];
};

TEST_F(MultiInstanceTest, AnAppendOnOneReachesAPollOnTheOtherOnceAndWakesItsStreams) {
    EXPECT_TRUE(strokesOf(poll(1, "bob@1")).empty());
    // An event stream held on the other instance.
    RawStream stream(port(1), "/events/" + std::string(Canvas));
    ASSERT_TRUE(stream.waitFor("event: ready"));
    const std::string appended = command(0, wire::appendCommand(Canvas, stroke("anna@1", 7)));
    ASSERT_EQ(strokesOf(appended).size(), 1u);
    const int64_t stamp = strokesOf(appended)[0].server_time;
    std::vector<canvas::MWStroke> seen;
    ASSERT_TRUE(eventually([&] {
        seen = strokesOf(poll(1, "bob@1"));
        return !seen.empty();
    }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].server_time, stamp);
    EXPECT_EQ(seen[0].user_name, "anna@1");
    // Once: neither instance sends it to bob again.
    EXPECT_TRUE(strokesOf(poll(1, "bob@1")).empty());
    EXPECT_TRUE(strokesOf(poll(0, "bob@1")).empty());
    // The stream on the other instance told of it.
    EXPECT_TRUE(stream.waitFor("event: append\ndata: " + std::to_string(stamp)));
}

TEST_F(MultiInstanceTest, ADeleteOnOneOwesItsNoticeOnTheOtherOnce) {
    command(0, wire::appendCommand(Canvas, stroke("anna@1", 7)));
    ASSERT_TRUE(eventually([&] { return !strokesOf(poll(1, "bob@1")).empty(); }));
    const std::string deleted = command(0, wire::deleteCommand(Canvas, stroke("anna@1", 7)));
    EXPECT_EQ(deleteNotices(deleted), 0u); // not to the one who deleted
    std::string reply;
    ASSERT_TRUE(eventually([&] {
        reply = poll(1, "bob@1");
        return deleteNotices(reply) > 0;
    }));
    EXPECT_EQ(deleteNotices(reply), 1u);
    EXPECT_EQ(deleteNotices(poll(1, "bob@1")), 0u);
    EXPECT_EQ(deleteNotices(poll(0, "bob@1")), 0u);
    EXPECT_TRUE(strokesOf(command(1, wire::getStrokesCommand(Canvas))).empty());
}

TEST_F(MultiInstanceTest, StampsRiseStrictlyAcrossInterleavedAppendsAndBothAnswerAlike) {
    std::vector<std::thread> clients;
    std::atomic<int> acknowledged{0};
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < 25; ++i) {
                const auto reply = exchange(
                    (c + i) % 2,
                    postRequest("/", wire::appendCommand(
                                         Canvas, stroke("u" + std::to_string(c) + "@1", i))));
                acknowledged += reply && reply->status == 200;
            }
        });
    }
    for (auto& c : clients) {
        c.join();
    }
    EXPECT_EQ(acknowledged, 100);
    const std::string on_0 = command(0, wire::getStrokesCommand(Canvas));
    const std::string on_1 = command(1, wire::getStrokesCommand(Canvas));
    EXPECT_EQ(on_0, on_1);
    const auto strokes = strokesOf(on_0);
    ASSERT_EQ(strokes.size(), 100u);
    for (size_t i = 1; i < strokes.size(); ++i) {
        EXPECT_LT(strokes[i - 1].server_time, strokes[i].server_time) << i;
    }
    // A key bound on one instance holds on the other; the picture needs a keyed painter.
    const std::string key = std::string(wire::KeyHeaderName) + ": " +
                            wire::keyHeaderValue("painter@1", std::string(16, 'k')) + "\r\n";
    const std::string painted = wire::appendCommand(Canvas, stroke("painter@1", 1));
    ASSERT_EQ(exchange(0, postRequest("/", painted, key))->status, 200);
    EXPECT_EQ(
        exchange(1, postRequest("/", wire::appendCommand(Canvas, stroke("painter@1", 2))))->status,
        403);
    ASSERT_EQ(
        exchange(1,
                 postRequest("/", wire::updateThumbnailCommand(Canvas, "http://t.test/1.png"), key))
            ->status,
        200);
    const std::string search = wire::searchCanvasListCommand("x@1", "ANNA");
    EXPECT_EQ(command(0, search), std::string(Canvas) + " http://t.test/1.png");
    EXPECT_EQ(command(1, search), command(0, search));
}

TEST_F(MultiInstanceTest, APictureUploadedToOneIsServedByTheOther) {
    const std::string png = *png::encodePng(canvas::Surface(32, 48, canvas::OpaqueWhite));
    const std::string b = "----BOUNDARY";
    const std::string body = "--" + b +
                             "\r\ncontent-disposition: form-data; name=\"imagedata\"\r\n\r\n" +
                             png + "\r\n--" + b + "--\r\n";
    const auto uploaded =
        exchange(0, postRequest("/upload.cgi", body,
                                "Content-Type: multipart/form-data; boundary=" + b + "\r\n"));
    ASSERT_TRUE(uploaded);
    ASSERT_EQ(uploaded->status, 200) << uploaded->body;
    const size_t name = uploaded->body.find("/images/");
    ASSERT_NE(name, std::string::npos);
    const auto served = exchange(1, getRequest(uploaded->body.substr(name)));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->headers.at("content-type"), "image/png");
    EXPECT_EQ(served->body, png);
}

TEST_F(MultiInstanceTest, KillNineOfOneDuringAppendsLosesAndDoublesNothingAcknowledged) {
    // Clients append to both instances; what one instance does not acknowledge is sent again
    // to the other, as a load balancer would.
    std::mutex mutex;
    std::map<std::pair<std::string, int64_t>, int64_t> acknowledged; // (user, client time): stamp
    std::atomic<bool> killed{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            const std::string user = "u" + std::to_string(c) + "@1";
            for (int i = 0; i < 40; ++i) {
                const std::string request =
                    postRequest("/", wire::appendCommand(Canvas, stroke(user, i)));
                for (int target = (c + i) % 2, tries = 0; tries < 6; ++tries, target = 1 - target) {
                    if (killed && target == 0) {
                        continue; // the killed instance is down until the end
                    }
                    const auto reply = exchange(target, request);
                    if (!reply || reply->status != 200) {
                        continue;
                    }
                    for (const auto& s : strokesOf(reply->body)) {
                        if (s.user_name == user && s.client_time == i) {
                            std::lock_guard lock(mutex);
                            acknowledged[{user, i}] = s.server_time;
                        }
                    }
                    break;
                }
            }
        });
    }
    // Killed in the middle of the appends.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return acknowledged.size() >= 30;
    }));
    killed = true;
    servers[0]->kill(SIGKILL);
    {
        std::lock_guard lock(mutex);
        EXPECT_LT(acknowledged.size(), 150u);
    }
    for (auto& c : clients) {
        c.join();
    }
    ASSERT_TRUE(servers[0]->start()) << servers[0]->log();
    EXPECT_EQ(acknowledged.size(), 160u);
    for (int i = 0; i < 2; ++i) {
        const auto strokes = strokesOf(command(i, wire::getStrokesCommand(Canvas)));
        std::map<std::pair<std::string, int64_t>, int> copies;
        for (const auto& s : strokes) {
            ++copies[{s.user_name, s.client_time}];
        }
        for (const auto& [key, stamp] : acknowledged) {
            EXPECT_EQ(copies[key], 1) << key.first << " " << key.second;
        }
        EXPECT_EQ(strokes.size(), acknowledged.size()) << "instance " << i;
        for (size_t s = 1; s < strokes.size(); ++s) {
            EXPECT_LT(strokes[s - 1].server_time, strokes[s].server_time);
        }
    }
}

TEST_F(MultiInstanceTest, StrokesInProgressAndPresenceCrossToTheOtherInstance) {
    const auto key = [](const std::string& user) {
        return std::string(wire::KeyHeaderName) + ": " +
               wire::keyHeaderValue(user, std::string(16, user[0])) + "\r\n";
    };
    RawStream bob(port(1), wire::presenceStreamURL("", Canvas, "bob@1"), key("bob@1"));
    ASSERT_TRUE(bob.waitFor("event: join\ndata: bob@1\n"));
    auto anna = std::make_unique<RawStream>(port(0), wire::presenceStreamURL("", Canvas, "anna@1"),
                                            key("anna@1"));
    ASSERT_TRUE(anna->waitFor("event: ready"));
    EXPECT_TRUE(bob.waitFor("event: join\ndata: anna@1\n"));
    // Bob, announced on instance 1, is known on instance 0 too.
    EXPECT_TRUE(anna->waitFor("event: join\ndata: bob@1\n"));

    wire::StrokeProgress progress;
    progress.user_name = "anna@1";
    progress.stroke = 1291201234567;
    progress.at = 1291201234999;
    progress.pen = canvas::defaultPen(wire::ServerPixelScale);
    progress.points_x = {10, 20, 30};
    progress.points_y = {1, 2, 3};
    const auto sent = testing::Clock::now();
    const auto reply =
        exchange(0, postRequest("/", wire::progressCommand(Canvas, progress), key("anna@1")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204);
    EXPECT_TRUE(bob.waitFor("event: progress\ndata: " + wire::progressText(progress) + "\n"));
    std::printf("progress crossed in %.1f ms\n",
                std::chrono::duration<double, std::milli>(testing::Clock::now() - sent).count());
    anna.reset();
    EXPECT_TRUE(bob.waitFor("event: leave\ndata: anna@1\n"));
}

TEST_F(MultiInstanceTest, AModeratorsRemovalAndBanOnOneInstanceReachTheOthers) {
    const std::string token = "a-token-for-the-operator";
    std::ofstream(dir.file("admin-token")) << token;
    ServerProcess moderated(cluster.uri(), dir.file("moderated.log"),
                            {"--admin-token-file", dir.file("admin-token")});
    ASSERT_TRUE(moderated.start()) << moderated.log();
    const auto admin = [&](const std::string& target, const std::string& form) {
        Connection connection(moderated.port());
        connection.send(postRequest(target, form, "Authorization: Bearer " + token + "\r\n"));
        const auto reply = connection.read(10s);
        return reply ? reply->status : 0;
    };
    command(1, wire::appendCommand(Canvas, stroke("anna@1", 7)));
    ASSERT_TRUE(eventually([&] { return !strokesOf(poll(1, "bob@1")).empty(); }));
    RawStream stream(port(1), "/events/" + std::string(Canvas));
    ASSERT_TRUE(stream.waitFor("event: ready"));

    EXPECT_EQ(admin("/admin/canvases/" + std::string(Canvas) + "/remove-user", "user=anna%401"),
              200);
    EXPECT_TRUE(stream.waitFor("event: delete"));
    ASSERT_TRUE(eventually([&] { return deleteNotices(poll(1, "bob@1")) > 0; }));
    EXPECT_TRUE(strokesOf(command(1, wire::getStrokesCommand(Canvas))).empty());

    // The other instances read the bans again within a second.
    EXPECT_EQ(admin("/admin/bans", "user=anna%401"), 200);
    const auto refused = [&](int i) {
        const auto reply =
            exchange(i, postRequest("/", wire::appendCommand(Canvas, stroke("anna@1", 8))));
        return reply && reply->status == 403;
    };
    const auto banned_at = testing::Clock::now();
    EXPECT_TRUE(eventually([&] { return refused(0) && refused(1); }));
    EXPECT_LT(testing::Clock::now() - banned_at, 3s);
}

TEST_F(MultiInstanceTest, TheLogShowsTheDatabaseWithoutItsPassword) {
    // The test cluster trusts loopback connections, so any password does.
    std::string uri = cluster.uri();
    uri.insert(uri.find('@'), ":s3cret");
    ServerProcess third(uri, dir.file("third.log"));
    ASSERT_TRUE(third.start()) << third.log();
    EXPECT_EQ(third.log().find("s3cret"), std::string::npos) << third.log();
    EXPECT_NE(third.log().find("postgresql://postgres:***@127.0.0.1:"), std::string::npos)
        << third.log();
    EXPECT_EQ(third.stop(), 0);
    ServerProcess unreachable("postgresql://postgres:s3cret@127.0.0.1:1/none", dir.file("4.log"));
    EXPECT_FALSE(unreachable.start());
    EXPECT_EQ(unreachable.waitExit(), 1);
    EXPECT_NE(unreachable.log().find("cannot open the database postgresql://postgres:***@"),
              std::string::npos)
        << unreachable.log();
}

} // namespace
} // namespace velmo::server
