/*
 * Turns the agent's raw output into a rawAnalysis, or into an error whose opening words tell which
 * step refused it. The field tables bind JSON keys to record members, and Decode uses them first,
 * then looks at what follows the value, and last hands the same bytes to the schema check. That
 * check runs against a CompiledSchema held in a function-local static, so the threads of a process
 * share one compilation. Because key matching ignores case, the two checks depend on each other:
 * the tables refuse unknown keys, and the schema refuses misspelt capitals, missing keys and
 * nulls.
 */
#include "internal/analysis/schema.h"

#include <span>
#include <stdexcept>

// GCC 12's optimiser reports overflowing or overlapping copies of 2^63 bytes in
// basic_string::_M_replace where valijson's JSON pointer code replaces "~0" and "~1" by one
// character: a false positive (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>
#pragma GCC diagnostic pop

#include "internal/analysis/schema_internal.h"
#include "internal/base/embed.h"
#include "internal/base/json.h"

namespace tamberlow::analysis {

// Generated from analysis.schema.json.
std::span<const base::EmbeddedFile> embeddedSchema();

namespace json = base::json;

// The root names its keys; the nested records take theirs from the field names, which the
// decoder matches without regard to case (the schema check then insists on the exact keys).
const auto kEvidenceFields = std::make_tuple(
    json::field("ID", &rawEvidence::ID), json::field("Path", &rawEvidence::Path),
    json::field("Revision", &rawEvidence::Revision),
    json::field("StartLine", &rawEvidence::StartLine),
    json::field("EndLine", &rawEvidence::EndLine), json::field("Symbol", &rawEvidence::Symbol));
const auto kClaimFields =
    std::make_tuple(json::field("ID", &rawClaim::ID), json::field("Text", &rawClaim::Text),
                    json::field("Evidence", &rawClaim::Evidence));
const auto kBehaviorFields = std::make_tuple(
    json::field("ID", &rawBehavior::ID), json::field("Summary", &rawBehavior::Summary),
    json::field("Before", &rawBehavior::Before), json::field("After", &rawBehavior::After),
    json::field("Evidence", &rawBehavior::Evidence));
const auto kRiskFields = std::make_tuple(
    json::field("ID", &rawRisk::ID), json::field("Title", &rawRisk::Title),
    json::field("Description", &rawRisk::Description), json::field("Level", &rawRisk::Level),
    json::field("Evidence", &rawRisk::Evidence));
const auto kObservationFields = std::make_tuple(
    json::field("ID", &rawObservation::ID), json::field("Title", &rawObservation::Title),
    json::field("Description", &rawObservation::Description),
    json::field("Evidence", &rawObservation::Evidence));
const auto kJudgmentFields = std::make_tuple(
    json::field("ID", &rawJudgment::ID), json::field("Title", &rawJudgment::Title),
    json::field("Description", &rawJudgment::Description), json::field("Kind", &rawJudgment::Kind),
    json::field("Level", &rawJudgment::Level),
    json::field("GroupingRationale", &rawJudgment::GroupingRationale),
    json::field("Observations", &rawJudgment::Observations));
const auto kAffectedAreaFields =
    std::make_tuple(json::field("Name", &rawAffectedArea::Name),
                    json::field("Description", &rawAffectedArea::Description),
                    json::field("Evidence", &rawAffectedArea::Evidence));
const auto kFileFields = std::make_tuple(json::field("Path", &rawFile::Path),
                                         json::field("Description", &rawFile::Description));
const auto kSymbolFields =
    std::make_tuple(json::field("Path", &rawSymbol::Path), json::field("Name", &rawSymbol::Name),
                    json::field("Evidence", &rawSymbol::Evidence));
const auto kTestFields = std::make_tuple(
    json::field("ID", &rawTest::ID), json::field("Path", &rawTest::Path),
    json::field("Description", &rawTest::Description), json::field("Evidence", &rawTest::Evidence));
const auto kQuestionFields =
    std::make_tuple(json::field("ID", &rawQuestion::ID), json::field("Text", &rawQuestion::Text),
                    json::field("Rationale", &rawQuestion::Rationale),
                    json::field("Evidence", &rawQuestion::Evidence));
// Most of these lists hold other records, which are read through those records' own tables. Order
// is the one integer here; like the other integers it keeps its default of 0 when the key is
// absent, and the schema check then reports the missing key.
const auto kChapterFields = std::make_tuple(
    json::field("ID", &rawChapter::ID), json::field("Order", &rawChapter::Order),
    json::field("Title", &rawChapter::Title), json::field("Description", &rawChapter::Description),
    json::field("Purpose", &rawChapter::Purpose), json::field("Evidence", &rawChapter::Evidence),
    json::field("Files", &rawChapter::Files), json::field("Symbols", &rawChapter::Symbols),
    json::field("BehavioralChanges", &rawChapter::BehavioralChanges),
    json::field("Risks", &rawChapter::Risks), json::field("Facts", &rawChapter::Facts),
    json::field("Inferences", &rawChapter::Inferences),
    json::field("Unknowns", &rawChapter::Unknowns),
    json::field("RelatedTests", &rawChapter::RelatedTests),
    json::field("SuggestedQuestions", &rawChapter::SuggestedQuestions));
// These keys are spelt as the schema spells them, so baseSha fills BaseSHA.
const auto kAnalysisFields = std::make_tuple(
    json::field("schemaVersion", &rawAnalysis::SchemaVersion),
    json::field("baseSha", &rawAnalysis::BaseSHA), json::field("headSha", &rawAnalysis::HeadSHA),
    json::field("summary", &rawAnalysis::Summary),
    json::field("summaryEvidence", &rawAnalysis::SummaryEvidence),
    json::field("affectedAreas", &rawAnalysis::AffectedAreas),
    json::field("chapters", &rawAnalysis::Chapters),
    json::field("behavioralChanges", &rawAnalysis::BehavioralChanges),
    json::field("risks", &rawAnalysis::Risks), json::field("facts", &rawAnalysis::Facts),
    json::field("inferences", &rawAnalysis::Inferences),
    json::field("unknowns", &rawAnalysis::Unknowns),
    json::field("judgments", &rawAnalysis::Judgments));

// Ties each record to its table, matching the declarations in the header. A new member needs an
// entry in its table as well as in the schema: without the entry, strict decoding refuses its key
// as an unknown field.
TAMBERLOW_JSON_DEFINE(rawEvidence, kEvidenceFields)
TAMBERLOW_JSON_DEFINE(rawClaim, kClaimFields)
TAMBERLOW_JSON_DEFINE(rawBehavior, kBehaviorFields)
TAMBERLOW_JSON_DEFINE(rawRisk, kRiskFields)
TAMBERLOW_JSON_DEFINE(rawObservation, kObservationFields)
TAMBERLOW_JSON_DEFINE(rawJudgment, kJudgmentFields)
TAMBERLOW_JSON_DEFINE(rawAffectedArea, kAffectedAreaFields)
TAMBERLOW_JSON_DEFINE(rawFile, kFileFields)
TAMBERLOW_JSON_DEFINE(rawSymbol, kSymbolFields)
TAMBERLOW_JSON_DEFINE(rawTest, kTestFields)
TAMBERLOW_JSON_DEFINE(rawQuestion, kQuestionFields)
TAMBERLOW_JSON_DEFINE(rawChapter, kChapterFields)
TAMBERLOW_JSON_DEFINE(rawAnalysis, kAnalysisFields)

// --- The schema ---------------------------------------------------------------------------

std::string_view schemaText() {
  // The first embedded file is the schema. With no file the view is empty, and the failure shows
  // up later, as a schema that cannot be compiled.
  std::span<const base::EmbeddedFile> files = embeddedSchema();
  return files.empty() ? std::string_view() : files.front().data;
}

std::string Schema() { return std::string(schemaText()); }

// Defined here so that the header needs no valijson types. When err is set the schema member is
// not usable, so readers must look at err first.
struct CompiledSchema::Compiled {
  valijson::Schema schema;
  std::optional<base::Error> err;
};

// Only stores the text; parsing waits for the first validate call that gets past its own input.
CompiledSchema::CompiledSchema(std::string text) : text_(std::move(text)) {}
// Defaulted here rather than in the header because unique_ptr can delete Compiled only where the
// type is complete.
CompiledSchema::~CompiledSchema() = default;

namespace {

// The most specific problem, where the validator puts it first (it adds one summary line per
// enclosing object and array after it), with its place in the validator's own notation
// ("<root>[chapters][0]").
std::string violationText(const valijson::ValidationResults& results) {
  // Guards the dereference of begin() below for a refusal that recorded no error.
  if (results.numErrors() == 0) return "document does not match the schema";
  const valijson::ValidationResults::Error& first = *results.begin();
  std::string where;
  // The parts carry their own brackets, so they are joined without a separator: "<root>",
  // "[chapters]" and "[0]" give "<root>[chapters][0]".
  for (const std::string& part : first.context) where += part;
  return where.empty() ? first.description : where + ": " + first.description;
}

}  // namespace

// Gives the one shared result, compiling it on the first call. Threads that arrive meanwhile wait
// in call_once, and the reference stays valid as long as this object lives.
const CompiledSchema::Compiled& CompiledSchema::compiled() const {
  // Parse and schema exceptions are caught inside the block. If one escaped, call_once would leave
  // the flag unset and the next caller would compile again.
  std::call_once(once_, [this] {
    compilations_.fetch_add(1);
    auto c = std::make_unique<Compiled>();
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(text_);
    } catch (const std::exception& e) {
      // The "parse schema: " prefix marks text that is not JSON; text that is JSON but a bad
      // schema gets the parser's own message below.
      c->err = base::Error("parse schema: " + base::json::exceptionMessage(e));
    }
    // After a failed parse doc is still null, so there is nothing to build a schema from.
    if (!c->err) {
      try {
        // Draft 7 rules are applied to the schema text, so it has to keep to keywords that mean
        // the same under them; the schema tests check the keyword list.
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
        valijson::adapters::NlohmannJsonAdapter adapter(doc);
        parser.populateSchema(adapter, c->schema);
      } catch (const std::exception& e) {
        c->err = base::Error(base::json::exceptionMessage(e));
      }
    }
    // Stored last and on both outcomes, so compiled_ is not null once call_once returns.
    compiled_ = std::move(c);
  });
  return *compiled_;
}

// Reads the input before asking for the schema, so malformed input is reported as such and does
// not cause a compilation.
base::Status CompiledSchema::validate(std::string_view bytes) const {
  nlohmann::json doc;
  try {
    // This parse takes the entire range as one value, so trailing text is an error here too.
    doc = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    base::Error cause(base::json::exceptionMessage(e));
    // The cause goes in twice, as text for the reader and as an error object for code that
    // inspects causes.
    return base::fail(
        base::Error::withCause("structured output is invalid: " + cause.text(), cause));
  }
  const Compiled& c = compiled();
  // A schema that could not be compiled gives this same error on every call that reaches it,
  // whatever the document says.
  if (c.err) {
    return base::fail(
        base::Error::withCause("resolve structured-output schema: " + c.err->text(), *c.err));
  }
  // The validator keeps a cache of its own, so each check has its own validator over the
  // shared, read-only schema.
  valijson::Validator validator;
  valijson::ValidationResults results;
  bool ok = false;
  try {
    valijson::adapters::NlohmannJsonAdapter target(doc);
    ok = validator.validate(c.schema, target, &results);
  } catch (const std::exception& e) {
    // An exception during validation gets the same prefix as an ordinary mismatch.
    base::Error cause(base::json::exceptionMessage(e));
    return base::fail(base::Error::withCause(
        "structured output does not match Tamberlow's schema: " + cause.text(), cause));
  }
  if (!ok) {
    base::Error cause(violationText(results));
    return base::fail(base::Error::withCause(
        "structured output does not match Tamberlow's schema: " + cause.text(), cause));
  }
  return {};
}

base::Status validateAgainstSchema(std::string_view bytes) {
  // The language makes this initialisation run once even with concurrent first calls; the
  // compilation itself still waits for validate.
  static const CompiledSchema schema{std::string(schemaText())};
  return schema.validate(bytes);
}

// --- Decoding -----------------------------------------------------------------------------

namespace {

// Accepts just the four characters JSON counts as white space; isspace would also let a form feed
// or vertical tab through. Empty text passes.
bool onlyJSONSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Shared by the syntax and the binding failures of step 1, so both begin with the same words.
base::Error invalid(const base::Error& cause) {
  return base::Error::withCause("structured output is invalid: " + cause.text(), cause);
}

}  // namespace

// The order of the steps decides the message. A bare null binds to an empty record in step 1 and
// is refused only by the schema, while an unknown key already stops at step 1.
base::Expected<rawAnalysis> Decode(std::string_view output) {
  // 1. The first value, strictly, into the raw record.
  base::Expected<json::FirstValue> first = json::parseFirst(output);
  if (!first) return base::fail(invalid(first.error()));
  rawAnalysis out;
  if (base::Status s = json::fromValue(first->value, out, {.strict = true}); !s) {
    return base::fail(invalid(s.error()));
  }

  // 2. Nothing but white space may follow.
  std::string_view rest = output.substr(std::min(first->consumed, output.size()));
  // The substr above is capped at the output's size, since a start past the end would throw.
  if (!onlyJSONSpace(rest)) {
    // The output is already refused here; this parse only picks the message. After a full
    // document, "[]" reads as a second value, while "}" is invalid trailing data.
    base::Expected<json::FirstValue> second = json::parseFirst(rest);
    if (!second) {
      return base::fail(base::Error::withCause(
          "structured output has invalid trailing data: " + second.error().text(), second.error()));
    }
    return base::fail("structured output contains more than one JSON value");
  }

  // 3. The whole input against the schema.
  TAMBERLOW_TRY(validateAgainstSchema(output));
  // Reached only when all three steps passed, so a record filled in step 1 but refused later does
  // not leave this function.
  return out;
}

}  // namespace tamberlow::analysis
