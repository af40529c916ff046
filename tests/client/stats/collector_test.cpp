#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "client/stats/stats.hpp"
#include "core/log.hpp"

namespace kavlo {
namespace {

namespace asio = boost::asio;

std::string* g_log = nullptr;

class Collector : public ::testing::Test {
 protected:
  Collector() {
    dir_ = std::filesystem::temp_directory_path() / ("kavlo-collector-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    g_log = &log_;
    log::configure(log::Level::Debug, false);
    log::set_sink([](std::string_view s) { g_log->append(s); });
  }
  ~Collector() override {
    log::set_sink(nullptr);
    std::filesystem::remove_all(dir_);
    pool_.join();
  }
  std::shared_ptr<StatsCollector> create(std::optional<std::filesystem::path> dir) {
    asio::io_context ctx;
    auto f = asio::co_spawn(ctx, StatsCollector::create(pool_.get_executor(), std::move(dir)), asio::use_future);
    ctx.run();
    return f.get();
  }
  std::string file_text() {
    std::ifstream f(dir_ / kStatsFileName, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
  std::string log_;
  asio::thread_pool pool_{1};
};

TEST_F(Collector, WithoutAFileStartsEmptyAndWritesNothing) {
  auto c = create(dir_);
  EXPECT_TRUE(log_.ends_with(" INFO kavlo::stats: Loaded 0 historical stats entries\n")) << log_;
  EXPECT_EQ(c->history()->history.entries.size(), 0u);
  EXPECT_EQ(c->data_dir(), dir_);
  EXPECT_EQ(c->collection_interval_secs(), 180u);
  EXPECT_TRUE(c->persist());

  // The task starts and keeps to itself.
  asio::io_context ctx;
  c->start(ctx.get_executor());
  ctx.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::exists(dir_ / kStatsFileName));
}

TEST_F(Collector, KeepsTheLoadedHistoryButTicksOnItsOwnPeriod) {
  std::ofstream(dir_ / kStatsFileName) << R"({"entries": [], "max_size": 50, "collection_interval_secs": 60})";
  auto c = create(dir_);
  EXPECT_EQ(c->history()->history.max_size, 50u);
  EXPECT_EQ(c->history()->history.collection_interval_secs, 60u);
  EXPECT_EQ(c->collection_interval_secs(), 180u);
}

TEST_F(Collector, DamagedFileIsReportedAtDebugAndLeftAlone) {
  const std::string damaged = "{\"entries\": [1, 2";
  std::ofstream(dir_ / kStatsFileName) << damaged;
  auto c = create(dir_);
  EXPECT_NE(log_.find("DEBUG kavlo::stats: Could not load stats history: "), std::string::npos) << log_;
  EXPECT_EQ(c->history()->history.entries.size(), 0u);
  EXPECT_EQ(c->history()->history.max_size, 120u);
  EXPECT_EQ(file_text(), damaged);
}

}  // namespace
}  // namespace kavlo
