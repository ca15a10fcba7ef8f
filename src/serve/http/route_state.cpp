/*
 * Builds the routes' view of the shared server state: the model's fixed facts are copied out once,
 * and each read_phase call maps the phase at that moment to a PhaseReport through the visitor
 * below.
 */
#include "serve/http/route_state.h"

namespace parvelin::serve {
namespace {

struct PhaseReporter {
  PhaseReport operator()(const phase::Loading&) const { return {PhaseKind::Loading, false, 0, {}}; }
  PhaseReport operator()(const phase::Ready& ready) const {
    const EngineHandle& engine = ready.engine;
    const bool available = !engine.shutting_down->load() && !engine.queue.is_closed();
    return {PhaseKind::Ready, available, engine.info->context_window_tokens, {}};
  }
  PhaseReport operator()(const phase::Failed& failed) const {
    return {PhaseKind::Failed, false, 0, failed.error};
  }
};

}  // namespace

PhaseReport phase_report(const ServerPhase& phase) { return std::visit(PhaseReporter{}, phase); }

RouteState route_state_of(std::shared_ptr<const ServerState> state) {
  RouteState routes;
  routes.model_id = state->model_id();
  routes.family = &state->model_family();
  routes.facts = state->model_facts();
  routes.api_key = state->api_key();
  // The lambda holds the shared pointer, so the state lives as long as any copy of read_phase.
  routes.read_phase = [state = std::move(state)] { return phase_report(state->phase()); };
  return routes;
}

}  // namespace parvelin::serve
