// A large analysis document for benchmarks: chapters with evidence, risks and facts, repeated
// until its JSON is about the size asked for.
#pragma once

#include <string>

#include "internal/base/json.h"
#include "internal/domain/review.h"

namespace tamberlow::testing {

// The values fill the fields by position, so their order must follow the declaration of
// EvidenceReference. IDs and function names differ for each i while the paths repeat every 40: i =
// 45 gives ev-45 in src/module/file_5.cpp with the numbers 46 and 57.
inline domain::EvidenceReference benchEvidence(int i) {
  return {"ev-" + std::to_string(i),
          "src/module/file_" + std::to_string(i % 40) + ".cpp",
          "head",
          i + 1,
          i + 12,
          "function_" + std::to_string(i),
          "valid",
          ""};
}

inline domain::ReviewChapter bigChapter(int n) {
  domain::ReviewChapter c;
  c.ID = "chapter-" + std::to_string(n);
  c.Order = n;
  c.Title = "Chapter " + std::to_string(n) + ": how the request path changes";
  c.Description = std::string(300, 'd');
  c.Purpose = std::string(200, 'p');
  c.Status = "notReviewed";
  // Chapter 2 gets ev-200 to ev-207 here, while the risks and facts below cite ev-0 to ev-3 in
  // every chapter.
  for (int i = 0; i < 8; ++i) c.Evidence.push_back(benchEvidence(n * 100 + i));
  for (int i = 0; i < 3; ++i) {
    domain::ReviewRisk r;
    r.ID = c.ID + "-risk-" + std::to_string(i);
    r.Title = "A risk worth a look";
    r.Description = std::string(250, 'r');
    r.Level = i == 0 ? "high" : "medium";
    r.Evidence = {benchEvidence(i), benchEvidence(i + 1)};
    r.ValidationStatus = "valid";
    c.Risks.push_back(r);
  }
  for (int i = 0; i < 4; ++i) {
    domain::Claim f;
    f.ID = c.ID + "-fact-" + std::to_string(i);
    f.Kind = "fact";
    f.Text = std::string(200, 'f');
    f.Evidence = {benchEvidence(i)};
    f.ValidationStatus = "valid";
    c.Facts.push_back(f);
  }
  return c;
}

// An analysis whose JSON is about `bytes` long.
inline domain::ReviewAnalysis bigAnalysis(size_t bytes) {
  domain::ReviewAnalysis a;
  a.SchemaVersion = 2;
  a.BaseSHA = std::string(40, 'b');
  a.HeadSHA = std::string(40, 'c');
  a.Summary = std::string(1000, 's');
  a.SummaryValidation = "valid";
  a.CreatedAt = base::Time::fromUnix(1767225600);
  // Chapter 0 serves as the measure for the count. At 5000 bytes a chapter and 12000 asked for, i
  // = 0, 1 and 2 pass the test and three chapters are added; asking for 0 adds none. The summary
  // and the longer numbers of later chapters are left out of the sum.
  size_t one = base::json::encode(bigChapter(0)).size();
  for (size_t i = 0; i * one < bytes; ++i) a.Chapters.push_back(bigChapter(static_cast<int>(i)));
  return a;
}

}  // namespace tamberlow::testing
