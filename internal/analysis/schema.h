// The analysis document: the agent's whole answer to an analysis, one JSON object of schema
// version 2. This file holds the schema the executable carries, the raw records the document
// decodes into, and the strict decoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tamberlow::analysis {

// The schema version every accepted analysis document has.
inline constexpr int64_t kSchemaVersion = 2;

// Raw records: the document exactly as the agent wrote it. Strings are the bytes as written,
// integers signed 64-bit; a null or absent value leaves a field empty.
struct rawEvidence {
  std::string ID;
  std::string Path;
  std::string Revision;
  int64_t StartLine = 0;
  int64_t EndLine = 0;
  std::string Symbol;
  bool operator==(const rawEvidence&) const = default;
};

struct rawClaim {
  std::string ID;
  std::string Text;
  std::vector<rawEvidence> Evidence;
  bool operator==(const rawClaim&) const = default;
};

struct rawBehavior {
  std::string ID;
  std::string Summary;
  std::string Before;
  std::string After;
  std::vector<rawEvidence> Evidence;
  bool operator==(const rawBehavior&) const = default;
};

struct rawRisk {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Level;
  std::vector<rawEvidence> Evidence;
  bool operator==(const rawRisk&) const = default;
};

struct rawObservation {
  std::string ID;
  std::string Title;
  std::string Description;
  std::vector<rawEvidence> Evidence;
  bool operator==(const rawObservation&) const = default;
};

struct rawJudgment {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Kind;
  std::string Level;
  std::string GroupingRationale;
  std::vector<rawObservation> Observations;
  bool operator==(const rawJudgment&) const = default;
};

struct rawAffectedArea {
  std::string Name;
  std::string Description;
  std::vector<rawEvidence> Evidence;
  bool operator==(const rawAffectedArea&) const = default;
};

struct rawFile {
  std::string Path;
  std::string Description;
  bool operator==(const rawFile&) const = default;
};

struct rawSymbol {
  std::string Path;
  std::string Name;
  std::vector<rawEvidence> Evidence;
  bool operator==(const rawSymbol&) const = default;
};

struct rawTest {
  std::string ID;
  std::string Path;
  std::string Description;
  std::vector<rawEvidence> Evidence;
  bool operator==(const rawTest&) const = default;
};

struct rawQuestion {
  std::string ID;
  std::string Text;
  std::string Rationale;
  std::vector<rawEvidence> Evidence;
  bool operator==(const rawQuestion&) const = default;
};

struct rawChapter {
  std::string ID;
  int64_t Order = 0;
  std::string Title;
  std::string Description;
  std::string Purpose;
  std::vector<rawEvidence> Evidence;
  std::vector<rawFile> Files;
  std::vector<rawSymbol> Symbols;
  std::vector<rawBehavior> BehavioralChanges;
  std::vector<rawRisk> Risks;
  std::vector<rawClaim> Facts;
  std::vector<rawClaim> Inferences;
  std::vector<rawClaim> Unknowns;
  std::vector<rawTest> RelatedTests;
  std::vector<rawQuestion> SuggestedQuestions;
  bool operator==(const rawChapter&) const = default;
};

struct rawAnalysis {
  int64_t SchemaVersion = 0;
  std::string BaseSHA;
  std::string HeadSHA;
  std::string Summary;
  std::vector<rawEvidence> SummaryEvidence;
  std::vector<rawAffectedArea> AffectedAreas;
  std::vector<rawChapter> Chapters;
  std::vector<rawBehavior> BehavioralChanges;
  std::vector<rawRisk> Risks;
  std::vector<rawClaim> Facts;
  std::vector<rawClaim> Inferences;
  std::vector<rawClaim> Unknowns;
  std::vector<rawJudgment> Judgments;
  bool operator==(const rawAnalysis&) const = default;
};

// A new copy of the schema's bytes (one JSON object and its closing newline) on every call, so
// the caller may change its copy.
std::string Schema();

// Decodes one candidate structured output strictly: the first JSON value into a rawAnalysis
// (keys that match no field refused), nothing but white space after it, and the whole input
// checked against the schema. Safe to call from several threads at once.
base::Expected<rawAnalysis> Decode(std::string_view output);

TAMBERLOW_JSON_DECLARE(rawEvidence);
TAMBERLOW_JSON_DECLARE(rawClaim);
TAMBERLOW_JSON_DECLARE(rawBehavior);
TAMBERLOW_JSON_DECLARE(rawRisk);
TAMBERLOW_JSON_DECLARE(rawObservation);
TAMBERLOW_JSON_DECLARE(rawJudgment);
TAMBERLOW_JSON_DECLARE(rawAffectedArea);
TAMBERLOW_JSON_DECLARE(rawFile);
TAMBERLOW_JSON_DECLARE(rawSymbol);
TAMBERLOW_JSON_DECLARE(rawTest);
TAMBERLOW_JSON_DECLARE(rawQuestion);
TAMBERLOW_JSON_DECLARE(rawChapter);
TAMBERLOW_JSON_DECLARE(rawAnalysis);

}  // namespace tamberlow::analysis
