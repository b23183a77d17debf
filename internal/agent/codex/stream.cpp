// Reading Codex's output: the JSON lines `codex exec --json` prints, as live progress while it
// runs and as a whole once it has exited.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "internal/agent/codex/codex.h"
#include "internal/agent/codex/codex_internal.h"
#include "internal/agent/failure.h"
#include "internal/agent/json_span.h"
#include "internal/base/text.h"

namespace tamberlow::agent::codex::detail {

namespace {

using jsonspan::SkipSpace;

std::string_view kindName(std::string_view value) {
  return jsonspan::KindName(jsonspan::KindOf(value));
}

bool isNull(std::string_view value) { return value.empty() || value.front() == 'n'; }

// The text of a JSON string literal. Text that is not UTF-8 reads with U+FFFD in its place.
std::string stringText(std::string_view literal) {
  if (literal.size() >= 2 && literal.find('\\') == std::string_view::npos) {
    std::string_view inner = literal.substr(1, literal.size() - 2);
    return base::validUTF8(inner) ? std::string(inner) : base::replaceInvalidUTF8(inner);
  }
  return nlohmann::json::parse(literal).get<std::string>();
}

// Calls f(key text, value span) for each member of an object span, in order.
template <class F>
base::Status forEachMember(std::string_view object, F&& f) {
  return jsonspan::ForEachMember(object, [&](std::string_view key, std::string_view value) {
    return f(stringText(key), value);
  });
}

// The field of a record that a key names: the exact name, else one equal without regard to
// case (how the adapter's records have always been read).
template <size_t N>
int fieldIndex(const std::array<std::string_view, N>& names, std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (base::equalFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

base::Status readString(std::string_view path, std::string_view value, std::string& out) {
  if (isNull(value)) return {};
  if (value.front() != '"') {
    return base::fail(fmt::format("{} must be a string, not {}", path, kindName(value)));
  }
  out = stringText(value);
  return {};
}

constexpr std::array<std::string_view, 9> kItemFields = {
    "type", "text", "message", "server", "tool", "name", "status", "arguments", "result"};

base::Status decodeItem(std::string_view object, Item& item) {
  return forEachMember(object, [&](const std::string& key, std::string_view value) -> base::Status {
    switch (fieldIndex(kItemFields, key)) {
      case 0:
        return readString("item.type", value, item.Type);
      case 1:
        return readString("item.text", value, item.Text);
      case 2:
        return readString("item.message", value, item.Message);
      case 3:
        return readString("item.server", value, item.Server);
      case 4:
        return readString("item.tool", value, item.Tool);
      case 5:
        return readString("item.name", value, item.Name);
      case 6:
        return readString("item.status", value, item.Status);
      case 7:
        item.Arguments = std::string(value);
        return base::Status{};
      case 8:
        item.Result = std::string(value);
        return base::Status{};
      default:
        return base::Status{};
    }
  });
}

constexpr std::array<std::string_view, 4> kEnvelopeFields = {"type", "item", "message", "error"};

// The message of a "turn.failed" line's error object; anything else is passed over.
void readErrorMessage(std::string_view value, std::string& out) {
  if (value.empty() || value.front() != '{') return;
  (void)forEachMember(value, [&](const std::string& key, std::string_view v) -> base::Status {
    if (key == "message" && !v.empty() && v.front() == '"') out = stringText(v);
    return base::Status{};
  });
}

base::Error policyViolation(std::string text) {
  return base::Error::withCause(fmt::format("{}: {}", ErrHarnessPolicyViolation.text(), text),
                                ErrHarnessPolicyViolation);
}

// The item types a run may show. Anything else (a command, a file change, a web search, a
// sub-agent, an image view, an item this version does not know) is a use of a tool outside the
// context server.
bool allowedItemType(std::string_view type) {
  return type == "agent_message" || type == "reasoning" || type == "mcp_tool_call" ||
         type == "error" || type == "todo_list";
}

// The tool policy of one item: the item types a run may show, and MCP calls only to the six
// context tools of our server.
base::Status itemPolicy(const Item& item) {
  if (!allowedItemType(item.Type)) {
    return base::fail(policyViolation(item.Type.empty()
                                          ? std::string("attempted an item without a type")
                                          : fmt::format("attempted {}", item.Type)));
  }
  if (item.Type == "mcp_tool_call") {
    const std::string& tool = item.Tool.empty() ? item.Name : item.Tool;
    if (item.Server != kServerName || !IsAllowedContextTool(tool)) {
      return base::fail(
          policyViolation(fmt::format("unapproved MCP call {}/{}", item.Server, tool)));
    }
  }
  return {};
}

bool completedStatus(std::string_view status) {
  return status.empty() || status == "completed" || status == "success";
}

// Calls f(line number, line) for each line of the output, up to the first line longer than
// kMaxLineBytes (whose error is returned). Lines are split at line feeds; a carriage return
// before a line feed is dropped.
template <class F>
base::Status forEachLine(std::string_view output, F&& f) {
  size_t pos = 0;
  int64_t number = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    size_t end = nl == std::string_view::npos ? output.size() : nl;
    std::string_view line = output.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
    ++number;
    if (line.size() > kMaxLineBytes) {
      return base::fail(
          fmt::format("read Codex output: line {} is longer than {} bytes", number, kMaxLineBytes));
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(number, line)) return {};
  }
  return {};
}

}  // namespace

base::Expected<Envelope> decodeEnvelope(std::string_view line) {
  std::string_view text = line.substr(SkipSpace(line, 0));
  while (!text.empty() && jsonspan::IsSpace(text.back())) text.remove_suffix(1);
  if (!nlohmann::json::accept(text)) {
    try {
      nlohmann::json ignored = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return base::fail(std::string(e.what()));
    }
    return base::fail("not one JSON value");
  }
  Envelope env;
  if (isNull(text)) return env;
  if (text.front() != '{') {
    return base::fail(fmt::format("a Codex event must be an object, not {}", kindName(text)));
  }
  base::Status st =
      forEachMember(text, [&](const std::string& key, std::string_view value) -> base::Status {
        switch (fieldIndex(kEnvelopeFields, key)) {
          case 0:
            return readString("type", value, env.Type);
          case 1:
            if (isNull(value)) {
              env.Item.reset();
              return base::Status{};
            }
            if (value.front() != '{') {
              return base::fail(fmt::format("item must be an object, not {}", kindName(value)));
            }
            env.Item.emplace();
            return decodeItem(value, *env.Item);
          case 2:
            if (!value.empty() && value.front() == '"') env.Message = stringText(value);
            return base::Status{};
          case 3:
            readErrorMessage(value, env.ErrorMessage);
            return base::Status{};
          default:
            return base::Status{};
        }
      });
  if (!st) return base::fail(st.error());
  return env;
}

std::string progressMessage(std::string_view line, const analysisbundle::Manifest& manifest) {
  base::Expected<Envelope> env = decodeEnvelope(line);
  if (!env) return {};
  const std::string& type = env->Type;
  if (type == "item.started" || type == "item.updated" || type == "item.completed") {
    if (!env->Item) return {};
    const Item& item = *env->Item;
    if (item.Type == "reasoning") return "Reasoning about the change";
    if (item.Type == "agent_message") return "Composing the structured review";
    if (item.Type == "mcp_tool_call" && item.Server == kServerName) {
      std::string text = ContextActivityMessage(item.Tool.empty() ? item.Name : item.Tool,
                                                item.Arguments, manifest);
      return text.empty() ? std::string(MessageReadingContext) : text;
    }
    return {};
  }
  if (type == "turn.started" || type == "thread.started") return "Planning the review";
  if (type == "turn.completed") return "Analysis response received";
  return {};
}

base::Status checkToolPolicy(std::string_view output) {
  std::optional<base::Error> violation;
  (void)forEachLine(output, [&](int64_t, std::string_view raw) {
    std::string_view line = base::trimSpace(raw);
    if (line.empty()) return true;
    base::Expected<Envelope> env = decodeEnvelope(line);
    if (!env || !env->Item) return true;
    if (base::Status st = itemPolicy(*env->Item); !st) {
      violation = st.error();
      return false;
    }
    return true;
  });
  if (violation) return base::fail(*violation);
  return {};
}

ParsedOutput parseJSONL(std::string_view output, AccessTracker& tracker) {
  ParsedOutput out{{}, base::fail(std::string(kNoStructuredAnalysis))};
  // The first failure of the reading. Nothing is accounted, noted or taken after it, but every
  // later line is still held to the tool policy: a forbidden tool use outranks any other failure.
  std::optional<base::Error> failure;
  std::optional<base::Error> violation;
  std::optional<std::string> lastMessage;
  base::Status read = forEachLine(output, [&](int64_t number, std::string_view raw) {
    std::string_view line = base::trimSpace(raw);
    if (line.empty()) return true;
    base::Expected<Envelope> env = decodeEnvelope(line);
    if (!env) {
      if (!failure) {
        failure = base::Error::withCause(
            fmt::format("invalid Codex JSONL line {}: {}", number, env.error().text()),
            env.error());
      }
      return true;
    }
    if (!env->Item) return true;
    const Item& item = *env->Item;
    if (base::Status st = itemPolicy(item); !st) {
      violation = st.error();
      return false;
    }
    if (failure) return true;
    if (item.Type == "error") {
      if (!base::trimSpace(item.Message).empty() && out.Warnings.empty()) {
        out.Warnings.emplace_back(MessageRecoverableWarning);
      }
    } else if (item.Type == "agent_message") {
      if (env->Type == "item.completed") lastMessage = item.Text;
    } else if (item.Type == "mcp_tool_call") {
      if (env->Type == "item.completed" && completedStatus(item.Status)) {
        const std::string& tool = item.Tool.empty() ? item.Name : item.Tool;
        if (base::Status st = tracker.Record(tool, item.Arguments, item.Result); !st) {
          failure = base::wrap("record context access", st.error());
        }
      }
    }
    return true;
  });
  if (violation) {
    out.Analysis = base::fail(*violation);
    return out;
  }
  if (failure) {
    out.Analysis = base::fail(*failure);
    return out;
  }
  if (!read) {
    out.Analysis = base::fail(read.error());
    return out;
  }
  if (!lastMessage) return out;
  base::Expected<analysis::rawAnalysis> decoded = analysis::Decode(*lastMessage);
  if (!decoded) {
    out.Analysis = base::fail(base::wrap("decode Codex structured output", decoded.error()));
    return out;
  }
  out.Analysis = std::move(*decoded);
  return out;
}

namespace {

// Codex prints a notice as a top-level "error" line each time it retries its connection.
bool reconnectNotice(std::string_view message) {
  return base::toLowerASCII(message).starts_with("reconnecting");
}

}  // namespace

std::vector<std::string> failureTexts(std::string_view output, std::string_view errors) {
  std::vector<std::string> turnFailed;
  std::vector<std::string> errorLines;
  (void)forEachLine(output, [&](int64_t, std::string_view raw) {
    std::string_view line = base::trimSpace(raw);
    if (line.empty()) return true;
    base::Expected<Envelope> env = decodeEnvelope(line);
    if (!env) return true;
    if (env->Type == "turn.failed") {
      std::string_view message = base::trimSpace(env->ErrorMessage);
      if (!message.empty()) turnFailed.emplace_back(message);
    } else if (env->Type == "error") {
      std::string_view message = base::trimSpace(env->Message);
      if (!message.empty() && !reconnectNotice(message)) errorLines.emplace_back(message);
    }
    return true;
  });
  std::vector<std::string> texts;
  auto add = [&](std::string text) {
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  };
  for (auto it = turnFailed.rbegin(); it != turnFailed.rend(); ++it) add(std::move(*it));
  if (std::string_view trimmed = base::trimSpace(errors); !trimmed.empty()) {
    add(std::string(trimmed));
  }
  for (auto it = errorLines.rbegin(); it != errorLines.rend(); ++it) add(std::move(*it));
  return texts;
}

std::string failureText(std::string_view output, std::string_view errors,
                        const base::Error& runError) {
  std::string picked = PickFailureText(KeywordSet::Codex, failureTexts(output, errors));
  return picked.empty() ? runError.text() : picked;
}

Event providerFailure(const base::Error& runError, const process::Result& result) {
  return ClassifiedFailureEvent(KeywordSet::Codex,
                                failureText(result.Stdout, result.Stderr, runError), runError);
}

}  // namespace tamberlow::agent::codex::detail
