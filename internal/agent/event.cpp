/*
 * Builds the events of a run and defines their JSON form; the completed and cancelled builders
 * both start from MakeEvent and then fill in the fields their kind carries.
 */
#include "internal/agent/event.h"

#include "internal/base/json.h"

namespace tamberlow::agent {

bool IsTerminalEvent(std::string_view kind) {
  return kind == EventCompleted || kind == EventFailed || kind == EventCancelled;
}

Event MakeEvent(std::string_view kind, std::string message) {
  Event e;
  e.Kind = std::string(kind);
  e.Message = std::move(message);
  return e;
}

Event CompletedEvent(domain::ReviewAnalysis analysis, domain::AnalysisCoverage coverage) {
  Event e = MakeEvent(EventCompleted, std::string(MessageCompleted));
  // The issues are copied out before the next line moves the analysis away; in the other order
  // this would read a moved-from object.
  e.Issues = analysis.ValidationIssues;
  e.Analysis = std::move(analysis);
  e.Coverage = std::move(coverage);
  return e;
}

Event CancelledEvent(base::Error err) {
  Event e = MakeEvent(EventCancelled, std::string(MessageCancelled));
  e.Err = std::move(err);
  return e;
}

using base::json::field;
using base::json::kOmitEmpty;

// Err has no entry here, which is what keeps it out of the JSON.
const auto kEventFields = std::make_tuple(
    field("kind", &Event::Kind), field("message", &Event::Message),
    field("analysis", &Event::Analysis), field("issues", &Event::Issues, kOmitEmpty),
    field("coverage", &Event::Coverage), field("failure", &Event::Failure));

TAMBERLOW_JSON_DEFINE(Event, kEventFields)

}  // namespace tamberlow::agent
