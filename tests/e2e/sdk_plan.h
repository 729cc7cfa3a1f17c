#pragma once

// Runs a plan (the server's command and arguments, its environment, the steps) through
// the official SDK client, tests/e2e/sdk_steps.mjs, and gives what the client printed:
// the answers in order, and a failure when a step could not be taken.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "command_output.h"
#include "platform/json/json.h"

namespace e2e {

inline json::Value run_sdk_plan(const std::filesystem::path& plan_path, const json::Value& plan) {
  std::ofstream(plan_path) << json::to_compact(plan);
  auto out = command_output(
      fmt::format("node '{}/tests/e2e/sdk_steps.mjs' '{}' '{}'", ZV_SOURCE_DIR, ZV_SOURCE_DIR, plan_path.string()));
  EXPECT_EQ(out.status, 0) << out.text;
  json::Value parsed = json::parse(out.text);
  EXPECT_EQ(parsed.find("failure"), nullptr) << out.text;
  return parsed;
}

}  // namespace e2e
