// Health, readiness and the model list, by phase, called directly on a scripted phase.
#include "serve/api/status_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "model/model_family.h"

namespace parvelin::serve {
namespace {

// The model list, readiness and health tests run from this state, so every route call sees the
// same facts and model id.
RouteState state_in(PhaseReport phase, const model::ModelFamily& family = model::qwen35moe_family(),
                    std::optional<std::string> api_key = std::nullopt) {
  RouteState state;
  state.model_id = "qwen-test";
  state.family = &family;
  // The pack version is nullopt here, which model_object reports as null.
  state.facts = {"qwen35moe/rocm", "qwen35moe", "rocmfp4", "fp-1234", std::nullopt, 3};
  state.api_key = std::move(api_key);
  // The lambda captures a copy of the phase, so each route call reads the same scripted report.
  state.read_phase = [phase] { return phase; };
  return state;
}

// The fields run in order: kind, engine availability, context size and error text. An available
// ready report is the only one that readyz answers with 200.
PhaseReport ready(uint64_t context) { return {PhaseKind::Ready, true, context, {}}; }

TEST(StatusRoutes, HealthAndReadinessFollowThePhase) {
  struct Case {
    const char* name;
    PhaseReport phase;
    std::string health;
    unsigned ready_status;
    std::string ready_body;
  };
  // The shutting-down case keeps the Ready kind but marks the engine unavailable. Health then
  // reports failed, and readiness gives worker_unavailable rather than not_ready. The failed case
  // shows that quotes in the error text come out JSON-escaped.
  const Case cases[] = {
      {"loading",
       {PhaseKind::Loading, false, 0, {}},
       "loading",
       503,
       R"({"error":{"code":"not_ready","message":"model is loading","type":"server_error"}})"},
      {"failed",
       {PhaseKind::Failed, false, 0, "no device \"kfd\""},
       "failed",
       503,
       R"({"error":{"code":"load_failed","message":"no device \"kfd\"","type":"server_error"}})"},
      {"ready", ready(8192), "ready", 200, R"({"status":"ready"})"},
      {"shutting down",
       {PhaseKind::Ready, false, 8192, {}},
       "failed",
       503,
       R"({"error":{"code":"worker_unavailable","message":"inference worker unavailable",)"
       R"("type":"server_error"}})"},
  };
  for (const Case& c : cases) {
    // A key is configured, but neither healthz nor readyz is sent an authorization header, so
    // neither route requires the key.
    const RouteState state = state_in(c.phase, model::qwen35moe_family(), "sk-key");
    const HttpResponse health = healthz(state);
    EXPECT_EQ(health.status, 200u) << c.name;
    // Health always answers 200 and carries the phase only in its body; readiness is the route
    // that turns unavailability into a 503.
    EXPECT_EQ(health.body, R"({"phase":")" + c.health + R"(","status":"ok"})") << c.name;
    const HttpResponse readiness = readyz(state);
    EXPECT_EQ(readiness.status, c.ready_status) << c.name;
    EXPECT_EQ(readiness.body, c.ready_body) << c.name;
    EXPECT_EQ(find_header(readiness.headers, "content-type"), "application/json") << c.name;
  }
}

TEST(StatusRoutes, ModelListNeedsTheKeyBeforeReadiness) {
  const RouteState loading =
      state_in({PhaseKind::Loading, false, 0, {}}, model::qwen35moe_family(), "sk-key");
  // With no header the answer is 401 even while loading, so the key is checked before the phase.
  // With the right key the answer is 503, because the model is not ready.
  EXPECT_EQ(list_models(loading, {}).status, 401u);
  EXPECT_EQ(list_models(loading, {{"authorization", "Bearer sk-key"}}).status, 503u);
  const RouteState serving = state_in(ready(8192), model::qwen35moe_family(), "sk-key");
  EXPECT_EQ(list_models(serving, {{"authorization", "Bearer sk-key"}}).status, 200u);
}

TEST(StatusRoutes, ModelObjectHasEveryMemberInAscendingKeyOrder) {
  const RouteState plain = state_in(ready(131072));
  // Keys come out in ascending order. The created time comes from the third argument and the
  // context size from the second; the reasoning fields are null and empty for this family.
  EXPECT_EQ(
      model::compact_json(model_object(plain, 131072, 1700000000)),
      R"({"created":1700000000,"id":"qwen-test","object":"model","owned_by":"parvelin",)"
      R"("parvelin_architecture":"qwen35moe","parvelin_backend_id":"qwen35moe/rocm",)"
      R"("parvelin_context_size":131072,"parvelin_default_enable_thinking":)" +
          std::string(model::qwen35moe_family().default_enable_thinking() ? "true" : "false") +
          R"(,"parvelin_default_reasoning_effort":null,"parvelin_gguf_version":3,)"
          R"("parvelin_max_completion_tokens":65536,"parvelin_model_fingerprint":"fp-1234",)"
          R"("parvelin_pack_version":null,"parvelin_quantization_profile":"rocmfp4",)"
          R"("parvelin_reasoning_efforts":[]})");

  // The deepseek4 family carries reasoning efforts and a default effort, and the pack version set
  // here replaces null.
  RouteState with_efforts = state_in(ready(8192), model::deepseek4_family());
  with_efforts.facts.pack_version = 7;
  const model::Json object = model_object(with_efforts, 8192, 0);
  // Here the completion limit equals the 8192 context, whereas the qwen case above reports 65536
  // for a 131072 context.
  EXPECT_EQ(object["parvelin_max_completion_tokens"], 8192);
  EXPECT_EQ(object["parvelin_pack_version"], 7);
  EXPECT_EQ(object["parvelin_default_reasoning_effort"], "low");
  EXPECT_EQ(object["parvelin_reasoning_efforts"], model::Json({"low", "high", "max"}));
}

TEST(StatusRoutes, ModelListWrapsOneModelWithTheRequestTime) {
  // With no key configured, an empty header list is enough to list models.
  const HttpResponse response = list_models(state_in(ready(4096)), {});
  ASSERT_EQ(response.status, 200u);
  const auto body = model::Json::parse(response.body);
  ASSERT_EQ(body["data"].size(), 1u);
  EXPECT_EQ(body["object"], "list");
  EXPECT_EQ(body["data"][0]["parvelin_context_size"], 4096);
  // The created time is taken at request time, so the test can only check that it is later than a
  // fixed past timestamp.
  EXPECT_GT(body["data"][0]["created"].get<int64_t>(), 1700000000);
  // rfind with position 0 is a prefix test; it shows that the list body is also written with
  // sorted keys, so data comes first.
  EXPECT_EQ(response.body.rfind(R"({"data":[{"created":)", 0), 0u);
}

TEST(StatusRoutes, FollowTheSharedServerStateThroughLoadReadyAndShutdown) {
  auto state = ServerState::create("qwen-test", model::qwen35moe_family(),
                                   ModelFacts{"b", "qwen35moe", "q", "fp", 1, 3}, std::nullopt);
  // The routes are bound once to the shared state, and later calls to set_ready and begin_shutdown
  // show through them without rebuilding.
  const RouteState routes = route_state_of(state);
  EXPECT_EQ(healthz(routes).body, R"({"phase":"loading","status":"ok"})");

  auto [sender, queue] = bounded_channel<WorkerMessage>(1);
  state->set_ready(
      EngineHandle{std::move(sender),
                   std::make_shared<const EngineInfo>(EngineInfo{"m", "qwen35moe", 10, 131072, 2}),
                   std::make_shared<std::atomic<bool>>(false), std::make_shared<WorkerJoinSlot>()});
  EXPECT_EQ(healthz(routes).body, R"({"phase":"ready","status":"ok"})");
  EXPECT_EQ(readyz(routes).status, 200u);
  const auto listed = model::Json::parse(list_models(routes, {}).body);
  // The context size comes from the EngineInfo given to set_ready, since the ModelFacts hold no
  // context value.
  EXPECT_EQ(listed["data"][0]["parvelin_context_size"], 131072);
  EXPECT_EQ(listed["data"][0]["parvelin_max_completion_tokens"], 65536);

  // Health then reads failed, because the report marks the engine unavailable while the kind stays
  // Ready.
  state->begin_shutdown();  // the phase stays Ready, the flag says otherwise
  EXPECT_EQ(healthz(routes).body, R"({"phase":"failed","status":"ok"})");
  EXPECT_NE(readyz(routes).body.find("worker_unavailable"), std::string::npos);

  // Empty facts are enough for a failed state. Readiness repeats the set_failed text verbatim as
  // the message.
  auto failed = ServerState::create("qwen-test", model::qwen35moe_family(), {}, std::nullopt);
  failed->set_failed("out of memory");
  EXPECT_EQ(readyz(route_state_of(failed)).body,
            R"({"error":{"code":"load_failed","message":"out of memory","type":"server_error"}})");
}

TEST(StatusRoutes, ReadyEngineWhoseWorkerHasGoneIsUnavailable) {
  auto [sender, queue] = bounded_channel<WorkerMessage>(1);
  ServerPhase ready = phase::Ready{
      EngineHandle{std::move(sender), std::make_shared<const EngineInfo>(),
                   std::make_shared<std::atomic<bool>>(false), std::make_shared<WorkerJoinSlot>()}};
  // phase_report works out availability from the live channel. Destroying the receiver in the
  // inner scope turns it false without changing the phase.
  EXPECT_TRUE(phase_report(ready).engine_available);
  { auto gone = std::move(queue); }
  EXPECT_FALSE(phase_report(ready).engine_available);
}

}  // namespace
}  // namespace parvelin::serve
