// Reading Claude Code's output: the stream-json lines it prints, as live progress while it runs
// and as a whole once it has exited.
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/claude_internal.h"
#include "internal/agent/failure.h"
#include "internal/agent/json_span.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tamberlow::agent::claude::detail {

namespace {

using jsonspan::Kind;
using jsonspan::KindName;
using jsonspan::KindOf;
using jsonspan::SkipSpace;
using jsonspan::SkipValue;

// The text of a JSON string literal.
std::string stringText(std::string_view literal) {
  if (literal.size() >= 2 && literal.find('\\') == std::string_view::npos) {
    return std::string(literal.substr(1, literal.size() - 2));
  }
  return nlohmann::json::parse(literal).get<std::string>();
}

// Whether a member's key names the field: equal without regard to case, the way the stream
// has always been read. A later member for the same field replaces an earlier one.
bool keyIs(std::string_view key, std::string_view field) {
  std::string_view bare = key.size() >= 2 ? key.substr(1, key.size() - 2) : key;
  if (bare.find('\\') != std::string_view::npos) return base::equalFold(stringText(key), field);
  return base::equalFold(bare, field);
}

base::Error typeError(std::string_view path, Kind got, Kind want) {
  return base::Error(fmt::format("{} holds a {}, not a {}", path, KindName(got), KindName(want)));
}

// A string field: null leaves it as it was.
base::Status readString(std::string_view value, std::string& out, std::string_view path) {
  Kind k = KindOf(value);
  if (k == Kind::Null) return {};
  if (k != Kind::String) return base::fail(typeError(path, k, Kind::String));
  out = stringText(value);
  return {};
}

base::Status readBool(std::string_view value, bool& out, std::string_view path) {
  Kind k = KindOf(value);
  if (k == Kind::Null) return {};
  if (k != Kind::Bool) return base::fail(typeError(path, k, Kind::Bool));
  out = value.front() == 't';
  return {};
}

// An object field: null leaves it as it was, an object is read into it.
base::Status checkObject(std::string_view value, std::string_view path, bool& isNull) {
  Kind k = KindOf(value);
  isNull = k == Kind::Null;
  if (isNull || k == Kind::Object) return {};
  return base::fail(typeError(path, k, Kind::Object));
}

// --- One stream line -----------------------------------------------------------------------

struct ContentItem {
  std::string Type;
  std::string ID;
  std::string ToolUseID;
  std::string Name;
  std::string_view Input;    // raw JSON; empty when absent
  std::string_view Content;  // raw JSON; empty when absent
  bool IsError = false;
};

struct ContentBlock {
  std::string Type;
  std::string Name;
  std::string_view Input;
};

struct StreamEvent {
  std::string Type;
  std::string Subtype;
  bool IsError = false;
  std::string_view Result;            // the string literal; empty when absent or null
  std::string_view StructuredOutput;  // raw JSON; empty when absent
  std::vector<ContentItem> Content;   // message.content
  std::string EventType;              // event.type
  ContentBlock Block;                 // event.content_block
  std::string DeltaType;              // event.delta.type
  std::string_view Errors;            // raw JSON of "errors"; read only for messages

  std::string resultText() const { return Result.empty() ? std::string() : stringText(Result); }
};

base::Status readItem(std::string_view value, ContentItem& item, size_t index) {
  bool isNull = false;
  std::string path = fmt::format("message.content[{}]", index);
  if (auto st = checkObject(value, path, isNull); !st || isNull) return st;
  return jsonspan::ForEachMember(value,
                                 [&](std::string_view key, std::string_view v) -> base::Status {
                                   if (keyIs(key, "type"))
                                     return readString(v, item.Type, path + ".type");
                                   if (keyIs(key, "id"))
                                     return readString(v, item.ID, path + ".id");
                                   if (keyIs(key, "tool_use_id"))
                                     return readString(v, item.ToolUseID, path + ".tool_use_id");
                                   if (keyIs(key, "name"))
                                     return readString(v, item.Name, path + ".name");
                                   if (keyIs(key, "input")) {
                                     item.Input = v;
                                   } else if (keyIs(key, "content")) {
                                     item.Content = v;
                                   } else if (keyIs(key, "is_error")) {
                                     return readBool(v, item.IsError, path + ".is_error");
                                   }
                                   return {};
                                 });
}

base::Status readMessage(std::string_view value, StreamEvent& ev) {
  bool isNull = false;
  if (auto st = checkObject(value, "message", isNull); !st || isNull) return st;
  return jsonspan::ForEachMember(
      value, [&](std::string_view key, std::string_view v) -> base::Status {
        if (!keyIs(key, "content")) return {};
        Kind k = KindOf(v);
        if (k == Kind::Null) {
          ev.Content.clear();
          return {};
        }
        if (k != Kind::Array) return base::fail(typeError("message.content", k, Kind::Array));
        ev.Content.clear();
        return jsonspan::ForEachElement(v, [&](size_t index, std::string_view element) {
          ev.Content.emplace_back();
          return readItem(element, ev.Content.back(), index);
        });
      });
}

base::Status readEvent(std::string_view value, StreamEvent& ev) {
  bool isNull = false;
  if (auto st = checkObject(value, "event", isNull); !st || isNull) return st;
  return jsonspan::ForEachMember(
      value, [&](std::string_view key, std::string_view v) -> base::Status {
        if (keyIs(key, "type")) return readString(v, ev.EventType, "event.type");
        if (keyIs(key, "content_block")) {
          bool blockNull = false;
          if (auto st = checkObject(v, "event.content_block", blockNull); !st || blockNull)
            return st;
          return jsonspan::ForEachMember(
              v, [&](std::string_view k2, std::string_view v2) -> base::Status {
                if (keyIs(k2, "type"))
                  return readString(v2, ev.Block.Type, "event.content_block.type");
                if (keyIs(k2, "name"))
                  return readString(v2, ev.Block.Name, "event.content_block.name");
                if (keyIs(k2, "input")) ev.Block.Input = v2;
                return {};
              });
        }
        if (keyIs(key, "delta")) {
          bool deltaNull = false;
          if (auto st = checkObject(v, "event.delta", deltaNull); !st || deltaNull) return st;
          return jsonspan::ForEachMember(
              v, [&](std::string_view k2, std::string_view v2) -> base::Status {
                if (keyIs(k2, "type")) return readString(v2, ev.DeltaType, "event.delta.type");
                return {};
              });
        }
        return {};
      });
}

// Whether the line is one JSON value, with white space around it at most: the spans below read
// only such text.
bool isOneValue(std::string_view line) { return nlohmann::json::accept(line); }

// Reads one line already known to be one JSON value (null reads as an empty line record); the
// fields read must have their types.
base::Status decodeValue(std::string_view line, StreamEvent& ev) {
  std::string_view value = line.substr(SkipSpace(line, 0));
  value = value.substr(0, SkipValue(value, 0));
  Kind k = KindOf(value);
  if (k == Kind::Null) return {};
  if (k != Kind::Object) {
    return base::fail(fmt::format("a {} is not a stream event object", KindName(k)));
  }
  return jsonspan::ForEachMember(value,
                                 [&](std::string_view key, std::string_view v) -> base::Status {
                                   if (keyIs(key, "type")) return readString(v, ev.Type, "type");
                                   if (keyIs(key, "subtype"))
                                     return readString(v, ev.Subtype, "subtype");
                                   if (keyIs(key, "is_error"))
                                     return readBool(v, ev.IsError, "is_error");
                                   if (keyIs(key, "result")) {
                                     Kind rk = KindOf(v);
                                     if (rk == Kind::Null) return {};
                                     if (rk != Kind::String)
                                       return base::fail(typeError("result", rk, Kind::String));
                                     ev.Result = v;
                                     return {};
                                   }
                                   if (keyIs(key, "structured_output")) {
                                     ev.StructuredOutput = v;
                                     return {};
                                   }
                                   if (keyIs(key, "message")) return readMessage(v, ev);
                                   if (keyIs(key, "event")) return readEvent(v, ev);
                                   if (keyIs(key, "errors")) ev.Errors = v;
                                   return {};
                                 });
}

// Reads one line. The whole line must be one JSON value; see decodeValue.
base::Status decodeLine(std::string_view line, StreamEvent& ev) {
  if (!isOneValue(line)) {
    base::Expected<base::json::Value> parsed = base::json::parse(line);
    return base::fail(parsed ? base::Error("invalid JSON") : parsed.error());
  }
  return decodeValue(line, ev);
}

// The "type" of a line already known to be one JSON value, as decodeValue would read it; a line
// that is not an object gives an answer no decoded line could give. Reads nothing else, so the
// live progress passes over the lines it shows nothing for (tool results above all) without
// decoding them.
std::string peekType(std::string_view line) {
  std::string_view value = line.substr(SkipSpace(line, 0));
  if (value.empty() || value.front() != '{') return "\x01";
  std::string type;
  (void)jsonspan::ForEachMember(value,
                                [&](std::string_view key, std::string_view v) -> base::Status {
                                  if (!keyIs(key, "type")) return {};
                                  if (KindOf(v) == Kind::String) type = stringText(v);
                                  return {};
                                });
  return type;
}

bool present(std::string_view raw) { return !raw.empty() && raw != "null"; }

base::Error policyError(std::string_view what) {
  return base::Error::withCause(fmt::format("{}: {}", ErrHarnessPolicyViolation.text(), what),
                                ErrHarnessPolicyViolation);
}

// A call of a tool by name, in a block of type "tool_use": Claude Code's own structured-output
// tool, or one of the six context tools under the server's prefix. `id` is null where the block
// carries none (a streamed block's start).
base::Status checkToolUse(std::string_view name, const std::string* id) {
  if (name == kStructuredOutputTool) return {};
  if (!name.starts_with(kToolPrefix)) {
    return base::fail(policyError(fmt::format("unapproved tool {}", name)));
  }
  std::string_view bare = name.substr(kToolPrefix.size());
  if (!IsAllowedContextTool(bare) || (id != nullptr && id->empty())) {
    return base::fail(policyError(fmt::format("unapproved context tool {}", bare)));
  }
  return {};
}

// A block of the model's reply that is not a plain "tool_use" but names a tool call or a tool's
// result ("server_tool_use", "mcp_tool_use", "web_search_tool_result", ...). Claude Code runs
// none of them: they are tools run elsewhere, or calls and results the model's side made up.
base::Status checkOtherToolBlock(std::string_view type, std::string_view name) {
  if (type.ends_with("tool_use")) {
    return base::fail(policyError(name.empty()
                                      ? fmt::format("unapproved tool ({})", type)
                                      : fmt::format("unapproved tool {} ({})", name, type)));
  }
  if (type.ends_with("tool_result") && type != "tool_result") {
    return base::fail(policyError(fmt::format("unapproved tool result ({})", type)));
  }
  return {};
}

// The tool policy over one line, whatever else the line holds. Only the "user" lines carry
// results of calls Claude Code really ran; it copies whatever blocks the model's side sends into
// its "assistant" lines, tool results included, so a result anywhere else is forged.
base::Status linePolicy(const StreamEvent& ev) {
  for (const ContentItem& item : ev.Content) {
    if (item.Type == "tool_use") {
      TAMBERLOW_TRY(checkToolUse(item.Name, &item.ID));
    } else if (item.Type == "tool_result") {
      if (ev.Type != "user") {
        return base::fail(
            policyError(fmt::format("tool result on a line of type {}", base::quote(ev.Type))));
      }
    } else {
      TAMBERLOW_TRY(checkOtherToolBlock(item.Type, item.Name));
    }
  }
  // A streamed block shows an attempt even when the run ends before its message is complete.
  if (ev.Type == "stream_event") {
    if (ev.Block.Type == "tool_use") {
      TAMBERLOW_TRY(checkToolUse(ev.Block.Name, nullptr));
    } else if (ev.Block.Type == "tool_result") {
      return base::fail(policyError("tool result in a streamed reply"));
    } else {
      TAMBERLOW_TRY(checkOtherToolBlock(ev.Block.Type, ev.Block.Name));
    }
  }
  return {};
}

// The first entry of a result's "errors", as text.
std::string firstErrorText(std::string_view errors) {
  if (KindOf(errors) != Kind::Array) return {};
  std::string text;
  (void)jsonspan::ForEachElement(errors,
                                 [&](size_t index, std::string_view element) -> base::Status {
                                   if (index != 0) return {};
                                   if (KindOf(element) == Kind::String) {
                                     text = stringText(element);
                                   } else if (KindOf(element) != Kind::Null) {
                                     text = std::string(element);
                                   }
                                   return {};
                                 });
  return std::string(base::trimSpace(text));
}

base::Error schemaMismatch(const StreamEvent& ev) {
  std::string first = firstErrorText(ev.Errors);
  if (first.empty()) return base::Error(std::string(kSchemaMismatch));
  return base::Error(fmt::format("{}: {}", kSchemaMismatch, first));
}

bool isSchemaFailure(const StreamEvent& ev) {
  return ev.Type == "result" && ev.IsError && ev.Subtype == kSubtypeSchemaRetries;
}

struct PendingCall {
  std::string tool;   // the bare approved name
  std::string input;  // raw JSON
};

constexpr std::string_view kReasoning = "Reasoning about the change";
constexpr std::string_view kComposing = "Composing the structured review";

}  // namespace

// --- Lines ---------------------------------------------------------------------------------

std::optional<std::string_view> LineReader::next() {
  if (tooLong_ || pos_ >= text_.size()) return std::nullopt;
  size_t nl = text_.find('\n', pos_);
  size_t end = nl == std::string_view::npos ? text_.size() : nl;
  std::string_view line = text_.substr(pos_, end - pos_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLineBytes) {
    tooLong_ = true;
    return std::nullopt;
  }
  pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
  ++number_;
  return line;
}

// --- Live progress -------------------------------------------------------------------------

std::string progressMessage(std::string_view line, const analysisbundle::Manifest& manifest) {
  // Whatever the CLI prints comes here, banners and records cut short too; the spans read
  // only a line that is one JSON value.
  if (!isOneValue(line)) return {};
  if (std::string type = peekType(line);
      type != "assistant" && type != "stream_event" && type != "result") {
    return {};
  }
  StreamEvent ev;
  if (!decodeValue(line, ev)) return {};
  if (ev.Type == "assistant") {
    for (const ContentItem& item : ev.Content) {
      if (item.Type == "tool_use" && item.Name.starts_with(kToolPrefix)) {
        return ContextActivityMessage(std::string_view(item.Name).substr(kToolPrefix.size()),
                                      item.Input, manifest);
      }
      if (item.Type == "thinking") return std::string(kReasoning);
      if (item.Type == "text") return std::string(kComposing);
    }
    return {};
  }
  if (ev.Type == "stream_event") {
    if (ev.DeltaType == "text_delta" || ev.DeltaType == "input_json_delta") {
      return std::string(kComposing);
    }
    if (ev.DeltaType == "thinking_delta" || ev.DeltaType == "signature_delta") {
      return std::string(kReasoning);
    }
    if (ev.Block.Type == "text") return std::string(kComposing);
    if (ev.Block.Type == "thinking") return std::string(kReasoning);
    if (ev.Block.Type == "tool_use") {
      if (ev.Block.Name == kStructuredOutputTool) return "Preparing a structured review";
      if (ev.Block.Name.starts_with(kToolPrefix)) {
        return ContextActivityMessage(std::string_view(ev.Block.Name).substr(kToolPrefix.size()),
                                      ev.Block.Input, manifest);
      }
    }
    return {};
  }
  if (ev.Type == "result" && !ev.IsError) return "Analysis response received";
  return {};
}

// --- The whole output ----------------------------------------------------------------------

base::Status checkToolPolicy(std::string_view output) {
  LineReader lines(output);
  while (std::optional<std::string_view> line = lines.next()) {
    StreamEvent ev;
    if (!decodeLine(*line, ev)) continue;
    TAMBERLOW_TRY(linePolicy(ev));
  }
  return {};
}

base::Expected<analysis::rawAnalysis> parseStream(std::string_view output, AccessTracker& tracker) {
  std::map<std::string, PendingCall, std::less<>> pending;
  std::optional<std::string> toolInput;   // the latest StructuredOutput call's input
  std::optional<std::string> structured;  // the structured result
  // The first failure of the reading. Nothing is accounted or taken after it, but every later
  // line is still held to the tool policy: a forbidden tool use outranks any other failure.
  std::optional<base::Error> failure;
  LineReader lines(output);
  while (std::optional<std::string_view> line = lines.next()) {
    StreamEvent ev;
    if (base::Status st = decodeLine(*line, ev); !st) {
      if (!failure) {
        failure = base::Error::withCause(
            fmt::format("invalid Claude stream line {}: {}", lines.number(), st.error().text()),
            st.error());
      }
      continue;
    }
    TAMBERLOW_TRY(linePolicy(ev));
    if (failure) continue;
    for (const ContentItem& item : ev.Content) {
      if (item.Type == "tool_use") {
        if (item.Name == kStructuredOutputTool) {
          if (present(item.Input)) toolInput = std::string(item.Input);
        } else {
          pending[item.ID] =
              PendingCall{item.Name.substr(kToolPrefix.size()), std::string(item.Input)};
        }
        continue;
      }
      // The policy let tool results through on "user" lines only.
      if (item.Type != "tool_result") continue;
      auto it = pending.find(item.ToolUseID);
      if (it == pending.end()) continue;
      if (!item.IsError) {
        if (base::Status st = tracker.Record(it->second.tool, it->second.input, item.Content);
            !st) {
          failure = st.error();
          break;
        }
      }
      pending.erase(it);
    }
    if (failure || ev.Type != "result") continue;
    if (ev.IsError) {
      failure = ev.Subtype == kSubtypeSchemaRetries ? schemaMismatch(ev)
                                                    : base::Error(std::string(kErrorResult));
      continue;
    }
    if (present(ev.StructuredOutput)) {
      structured = std::string(ev.StructuredOutput);
    } else if (toolInput) {
      structured = *toolInput;
    } else if (std::string text = ev.resultText(); nlohmann::json::accept(text)) {
      structured = std::move(text);
    }
  }
  if (failure) return base::fail(*failure);
  if (lines.tooLong()) {
    return base::fail(fmt::format("read Claude stream: line {} is longer than {} bytes",
                                  lines.number() + 1, kMaxLineBytes));
  }
  if (!structured) return base::fail(std::string(kNoStructuredOutput));
  return analysis::Decode(*structured);
}

std::string claudeStreamError(std::string_view output) {
  LineReader lines(output);
  while (std::optional<std::string_view> line = lines.next()) {
    StreamEvent ev;
    if (!decodeLine(*line, ev)) continue;
    if (ev.Type != "result" || !ev.IsError) continue;
    std::string text(base::trimSpace(ev.resultText()));
    if (!text.empty()) return text;
  }
  return {};
}

std::optional<base::Error> schemaMismatchError(std::string_view output) {
  LineReader lines(output);
  while (std::optional<std::string_view> line = lines.next()) {
    StreamEvent ev;
    if (!decodeLine(*line, ev)) continue;
    if (isSchemaFailure(ev)) return schemaMismatch(ev);
  }
  return std::nullopt;
}

Event providerFailure(const base::Error& runError, const process::Result& result) {
  // Claude Code ends with a failure status when the structured output kept failing the
  // schema; that is the answer's fault, not the provider's.
  if (std::optional<base::Error> schema = schemaMismatchError(result.Stdout)) {
    return FailureEvent(FailureKind::MalformedOutput, *schema);
  }
  std::string text(base::trimSpace(result.Stderr));
  if (text.empty()) text = claudeStreamError(result.Stdout);
  if (text.empty()) text = runError.text();
  return ClassifiedFailureEvent(KeywordSet::Claude, text, runError);
}

}  // namespace tamberlow::agent::claude::detail
