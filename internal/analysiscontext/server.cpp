/*
 * Answers JSON-RPC messages, one per line, that let a client list and call a fixed table of
 * pull-request reading tools. The reading thread in Serve cuts the input into lines and passes
 * each to Server::Accept, which either answers at once, names a call to cancel, or returns a
 * closure for a tool call. Worker threads take those closures from a queue, check the arguments
 * against the tool's schema, run the bound Service operation and write the reply, so replies may
 * leave in another order than the requests came. The server's tables stay fixed after
 * construction; the in-flight map, reply writer and log are shared under locks.
 */
#include "internal/analysiscontext/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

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

#include "internal/base/json.h"
#include "internal/base/queue.h"
#include "internal/base/text.h"
#include "internal/base/thread_edge.h"
#include "internal/base/time.h"

namespace tamberlow::analysiscontext {

using base::json::Value;

namespace {

// --- Tool schemas ------------------------------------------------------------------------
// Written out in full: every schema is an object schema, inline, without references.

constexpr std::string_view kListChangesInput = R"({
  "type": "object",
  "properties": {
    "cursor": {"type": "integer", "description": "zero-based changed-file cursor"}
  },
  "additionalProperties": false
})";

// The two section names stand only in the description, so the schema passes any string; judging
// the value is left to the service.
constexpr std::string_view kReadPRContextInput = R"({
  "type": "object",
  "properties": {
    "section": {"type": "string", "description": "metadata or discussion"},
    "cursor": {"type": "integer", "description": "zero-based byte cursor"}
  },
  "required": ["section"],
  "additionalProperties": false
})";

constexpr std::string_view kReadDiffInput = R"({
  "type": "object",
  "properties": {
    "fileId": {"type": "string", "description": "generated file identifier from list_changes"},
    "cursor": {"type": "integer", "description": "zero-based byte cursor"}
  },
  "required": ["fileId"],
  "additionalProperties": false
})";

// The schema checks types only. A start line of 0 or an end before the start gets through it, as
// does any revision string, and the limits on ranges come from the service.
constexpr std::string_view kReadFileInput = R"({
  "type": "object",
  "properties": {
    "path": {"type": "string"},
    "revision": {"type": "string", "description": "base or head"},
    "startLine": {"type": "integer", "description": "1-based inclusive start line"},
    "endLine": {"type": "integer", "description": "1-based inclusive end line"}
  },
  "required": ["path", "revision", "startLine", "endLine"],
  "additionalProperties": false
})";

// The three-byte minimum is told to the client in words but is no schema rule: a two-byte query
// passes validation and reaches the service.
constexpr std::string_view kSearchInput = R"({
  "type": "object",
  "properties": {
    "query": {"type": "string", "description": "literal fixed-string query of at least 3 bytes"},
    "revision": {"type": "string", "description": "base or head"},
    "cursor": {"type": "integer", "description": "zero-based result cursor"}
  },
  "required": ["query", "revision"],
  "additionalProperties": false
})";

// Unlike the other input schemas, this one enforces its limits itself: 1 to 100 decisions, a
// closed list of categories and a reason of 1 to 240 characters. Validation covers the whole
// argument object before the handler runs, so one bad entry refuses the entire call and nothing of
// it is recorded.
constexpr std::string_view kExplainInput = R"({
  "type": "object",
  "additionalProperties": false,
  "required": ["decisions"],
  "properties": {
    "decisions": {
      "type": "array",
      "minItems": 1,
      "maxItems": 100,
      "items": {
        "type": "object",
        "additionalProperties": false,
        "required": ["fileId", "category", "reason"],
        "properties": {
          "fileId": {
            "type": "string",
            "minLength": 1,
            "description": "Generated file identifier from list_changes."
          },
          "category": {
            "type": "string",
            "enum": ["generated", "documentation", "example_or_test", "metadata",
                     "covered_elsewhere", "not_relevant", "budget_limited", "other"]
          },
          "reason": {
            "type": "string",
            "minLength": 1,
            "maxLength": 240,
            "description": "Concise file-specific reason the full diff was not needed; do not repeat the category."
          }
        }
      }
    }
  }
})";

// Output schemas are sent to clients in tools/list but are not applied to results here. Because
// additionalProperties is false at each level, a field added to the service's output has to be
// added here as well, or a client that validates will reject the result. Fields missing from
// "required", such as previousPath and nextCursor, may be left out of a reply.
constexpr std::string_view kListChangesOutput = R"({
  "type": "object",
  "properties": {
    "repository": {
      "type": "object",
      "properties": {
        "host": {"type": "string"},
        "owner": {"type": "string"},
        "name": {"type": "string"},
        "pullRequest": {"type": "integer"}
      },
      "required": ["host", "owner", "name", "pullRequest"],
      "additionalProperties": false
    },
    "revisions": {
      "type": "object",
      "properties": {
        "base": {"type": "string"},
        "head": {"type": "string"},
        "mergeBase": {"type": "string"}
      },
      "required": ["base", "head", "mergeBase"],
      "additionalProperties": false
    },
    "changes": {
      "type": "array",
      "items": {
        "type": "object",
        "properties": {
          "id": {"type": "string"},
          "path": {"type": "string"},
          "previousPath": {"type": "string"},
          "status": {"type": "string"},
          "additions": {"type": "integer"},
          "deletions": {"type": "integer"},
          "binary": {"type": "boolean"},
          "diff": {
            "type": "object",
            "properties": {
              "path": {"type": "string"},
              "sha256": {"type": "string"},
              "bytes": {"type": "integer"},
              "lines": {"type": "integer"},
              "pages": {"type": "integer"}
            },
            "required": ["path", "sha256", "bytes"],
            "additionalProperties": false
          },
          "preview": {"type": "string"},
          "previewTruncated": {"type": "boolean"}
        },
        "required": ["id", "path", "status", "additions", "deletions", "binary", "diff"],
        "additionalProperties": false
      }
    },
    "nextCursor": {"type": "integer"},
    "hasMore": {"type": "boolean"}
  },
  "required": ["repository", "revisions", "changes", "hasMore"],
  "additionalProperties": false
})";

// Shared by read_pr_context and read_diff, so a change here alters what both tools promise.
constexpr std::string_view kReadChunkOutput = R"({
  "type": "object",
  "properties": {
    "content": {"type": "string"},
    "nextCursor": {"type": "integer"},
    "hasMore": {"type": "boolean"},
    "bytes": {"type": "integer"}
  },
  "required": ["content", "hasMore", "bytes"],
  "additionalProperties": false
})";

constexpr std::string_view kReadFileOutput = R"({
  "type": "object",
  "properties": {
    "path": {"type": "string"},
    "revision": {"type": "string"},
    "startLine": {"type": "integer"},
    "endLine": {"type": "integer"},
    "nextLine": {"type": "integer"},
    "hasMore": {"type": "boolean"},
    "content": {"type": "string"}
  },
  "required": ["path", "revision", "startLine", "endLine", "hasMore", "content"],
  "additionalProperties": false
})";

constexpr std::string_view kSearchOutput = R"({
  "type": "object",
  "properties": {
    "matches": {
      "type": "array",
      "items": {
        "type": "object",
        "properties": {
          "path": {"type": "string"},
          "line": {"type": "integer"},
          "content": {"type": "string"}
        },
        "required": ["path", "line", "content"],
        "additionalProperties": false
      }
    },
    "nextCursor": {"type": "integer"},
    "hasMore": {"type": "boolean"}
  },
  "required": ["matches", "hasMore"],
  "additionalProperties": false
})";

constexpr std::string_view kExplainOutput = R"({
  "type": "object",
  "properties": {
    "recorded": {"type": "integer"},
    "ignored": {"type": "integer"},
    "decisions": {
      "type": "array",
      "items": {
        "type": "object",
        "properties": {
          "fileId": {"type": "string"},
          "category": {"type": "string"},
          "reason": {"type": "string"}
        },
        "required": ["fileId", "category", "reason"],
        "additionalProperties": false
      }
    }
  },
  "required": ["recorded", "ignored", "decisions"],
  "additionalProperties": false
})";

// --- Messages ----------------------------------------------------------------------------

// The text of a tool result, as it is sent and (for charged tools) charged.
struct ToolOutcome {
  // Decides the shape of the reply: when set, callTool leaves structuredContent out altogether.
  bool isError = false;
  std::string text;
  Value structured;  // null for errors
};

using Handler = std::function<ToolOutcome(const base::Context&, const Value&)>;

// A failed tool still yields a normal JSON-RPC result with isError set, so the calling model gets
// to read the text; protocol errors go through errorLine instead.
ToolOutcome toolError(std::string text) { return ToolOutcome{true, std::move(text), nullptr}; }

// Binds one Service operation: decodes the (already schema-checked) arguments into its input
// record and turns its result or error into the tool's outcome.
template <class In, class Out>
Handler bind(std::shared_ptr<Service> service,
             base::Expected<Served<Out>> (Service::*op)(const base::Context&, const In&)) {
  // The closure holds its own share of the service, so the operation's target lives as long as the
  // handler does.
  return [service = std::move(service), op](const base::Context& ctx,
                                            const Value& args) -> ToolOutcome {
    In in;
    // Decoding has a failure path of its own even after validation; when it is taken, the service
    // is not called and no call is charged by it.
    if (base::Status s = base::json::fromValue(args, in); !s) {
      return toolError("invalid arguments: " + s.error().text());
    }
    base::Expected<Served<Out>> served = ((*service).*op)(ctx, in);
    if (!served) return toolError(served.error().text());
    // The text is the JSON the service already produced, while the structured form is built afresh
    // from Output, so both describe the same result.
    return ToolOutcome{false, std::move(served->JSON), base::json::toValue(served->Output)};
  };
}

Value parseSchema(std::string_view text) { return Value::parse(text); }

// The most specific problem the validator found, with its place.
std::string violationText(const valijson::ValidationResults& results) {
  // Also keeps the dereference of begin() below from running on an empty list.
  if (results.numErrors() == 0) return "arguments do not match the input schema";
  // The validator names the place as "<root>", "[decisions]", "[0]", ...; the message shows
  // it as "decisions.0".
  const valijson::ValidationResults::Error& first = *results.begin();
  std::string where;
  // For a missing reason in the first decision, the parts "<root>", "[decisions]" and "[0]" become
  // "decisions.0", and the description follows after a colon.
  for (const std::string& part : first.context) {
    if (part == "<root>") continue;
    std::string name = part;
    // The length test keeps a lone "[" whole: it is both front and back, and cutting two
    // characters from it would underflow.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    where += (where.empty() ? "" : ".") + name;
  }
  return where.empty() ? first.description : where + ": " + first.description;
}

Value response(const Value& id) {
  Value v = Value::object();
  v["jsonrpc"] = "2.0";
  v["id"] = id;
  return v;
}

// The line feed is not part of the returned text; Writer::write adds it.
std::string resultLine(const Value& id, Value result) {
  Value v = response(id);
  v["result"] = std::move(result);
  return encodeStandard(v);
}

// A null id marks an error for a message whose own id could not be read or used.
std::string errorLine(const Value& id, int code, std::string message) {
  Value v = response(id);
  Value err = Value::object();
  err["code"] = code;
  err["message"] = std::move(message);
  v["error"] = std::move(err);
  return encodeStandard(v);
}

// Null, booleans, arrays and objects are refused as ids; a fractional number is accepted, since
// is_number covers integers and floating point alike.
bool validID(const Value& id) { return id.is_string() || id.is_number(); }

}  // namespace

const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> versions{"2025-11-25", "2025-06-18", "2025-03-26",
                                                 "2024-11-05"};
  return versions;
}

// Repeats the names in the constructor's table, in the same order. A new tool has to be entered in
// both places.
const std::vector<std::string>& ToolNames() {
  static const std::vector<std::string> names{"list_changes",    "read_pr_context",
                                              "read_diff",       "read_file",
                                              "search_snapshot", "explain_diff_omissions"};
  return names;
}

// --- Log ---------------------------------------------------------------------------------

namespace {

// Writes a value bare only if a reader can split the line at spaces and '=' again. For example,
// head stays as it is, while "a b", "a=b" and the empty string are quoted.
std::string logValue(std::string_view v) {
  // UTF-8 is checked first, so the loop decodes whole runes only and r.size always moves it
  // forward.
  bool plain = !v.empty() && base::validUTF8(v);
  for (size_t pos = 0; plain && pos < v.size();) {
    base::Rune r = base::decodeRune(v, pos);
    if (r.value == ' ' || r.value == '=' || r.value == '"' || !base::isPrintable(r.value)) {
      plain = false;
    }
    pos += r.size;
  }
  return plain ? std::string(v) : base::quote(v);
}

}  // namespace

// The line is put together before the lock is taken and written in one piece under it, so messages
// from several workers never mix. Keys are written unquoted and therefore must not contain spaces
// or '='.
void Log::warn(std::string_view message,
               const std::vector<std::pair<std::string, std::string>>& attributes) {
  std::string line =
      "time=" + base::Time::nowLocal().formatRFC3339() + " level=WARN msg=" + logValue(message);
  for (const auto& [key, value] : attributes) line += " " + key + "=" + logValue(value);
  line += "\n";
  std::lock_guard lock(mu_);
  // A null stream turns logging off; callers need no check of their own.
  if (stream_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

// --- Server ------------------------------------------------------------------------------

struct Server::Tool {
  std::string name;
  Value definition;
  // Compiled once in the constructor and only read afterwards, so workers can validate against it
  // side by side.
  valijson::Schema input;
  Handler handler;
};

// Builds the advertised list, the compiled input schemas and the handlers from one table, so the
// three cannot drift apart. The body must use service_, because the parameter has been moved from
// by then.
Server::Server(std::shared_ptr<Service> service, std::shared_ptr<Log> log)
    : service_(std::move(service)), log_(std::move(log)) {
  struct Spec {
    std::string_view name, title, description, input, output;
    Handler handler;
  };
  // The row order is the order clients see in tools/list. bind deduces the input and output
  // records from the member pointer, so a row needs only the operation's name.
  const Spec specs[] = {
      {"list_changes", "List changed files",
       "List changed files and pinned revisions in bounded pages.", kListChangesInput,
       kListChangesOutput, bind(service_, &Service::ListChanges)},
      {"read_pr_context", "Read pull request context",
       "Read bounded byte pages of pull-request metadata or existing discussion.",
       kReadPRContextInput, kReadChunkOutput, bind(service_, &Service::ReadPRContext)},
      {"read_diff", "Read file diff",
       "Read a bounded byte page of one changed file's immutable patch by generated file "
       "identifier.",
       kReadDiffInput, kReadChunkOutput, bind(service_, &Service::ReadDiff)},
      {"read_file", "Read repository file",
       "Read a bounded inclusive line range from a file at the pinned base or head Git object.",
       kReadFileInput, kReadFileOutput, bind(service_, &Service::ReadFile)},
      {"search_snapshot", "Search repository snapshot",
       "Search a pinned base or head Git tree using a bounded literal fixed-string query.",
       kSearchInput, kSearchOutput, bind(service_, &Service::SearchSnapshot)},
      {"explain_diff_omissions", "Explain preview-only files",
       "Report concise file-specific reasons for changed files intentionally left at "
       "preview-only coverage. Pass one `decisions` array containing at most 100 objects; each "
       "object requires fileId, category, and reason. This records analysis provenance and "
       "does not modify the repository.",
       kExplainInput, kExplainOutput, bind(service_, &Service::ExplainDiffOmissions)},
  };
  toolList_ = std::make_unique<Value>(Value::array());
  for (const Spec& s : specs) {
    auto tool = std::make_unique<Tool>();
    tool->name = std::string(s.name);
    tool->handler = s.handler;
    Value def = Value::object();
    def["name"] = tool->name;
    def["description"] = std::string(s.description);
    def["inputSchema"] = parseSchema(s.input);
    def["outputSchema"] = parseSchema(s.output);
    Value annotations = Value::object();
    annotations["title"] = std::string(s.title);
    // One set of annotations serves the whole table; a tool that changed anything outside the
    // server could not share it.
    annotations["readOnlyHint"] = true;
    annotations["destructiveHint"] = false;
    annotations["openWorldHint"] = false;
    def["annotations"] = std::move(annotations);
    // The schemas are fixed texts of this file; a failure to compile one is a programming
    // error that the tests catch.
    nlohmann::json plain = nlohmann::json::parse(std::string(s.input));
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    // The adapter only refers to the parsed document, so plain has to stay alive until
    // populateSchema returns. The text is parsed a second time because this adapter takes
    // nlohmann::json and not Value.
    valijson::adapters::NlohmannJsonAdapter adapter(plain);
    parser.populateSchema(adapter, tool->input);
    // The copy has to come before the push below, which moves def away.
    tool->definition = def;
    toolList_->push_back(std::move(def));
    tools_.push_back(std::move(tool));
  }
}

// Defined here because Tool is complete only in this file, and destroying the owned tools needs
// the complete type.
Server::~Server() = default;

const Value& Server::Tools() const { return *toolList_; }

// The id is null because an overlong line is discarded before anything in it is parsed.
std::string Server::OversizedLineReply() const {
  return errorLine(nullptr, kInvalidRequest, "message exceeds the input line limit");
}

// Failures take two routes. A request without a usable tool name is a JSON-RPC error; bad
// arguments and errors from the service become a result with isError set. Several workers may be
// in here at once, so it changes no member of the server.
std::string Server::callTool(const base::Context& ctx, const Value& id, const Value& params) const {
  // The order of the tests matters: contains and the const index operator are meaningful only on
  // an object, and indexing a const object by an absent key is undefined.
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return errorLine(id, kInvalidParams, "tools/call needs a tool name");
  }
  const std::string& name = params["name"].get_ref<const std::string&>();
  const Tool* tool = nullptr;
  for (const auto& t : tools_) {
    if (t->name == name) tool = t.get();
  }
  if (tool == nullptr) return errorLine(id, kInvalidParams, "unknown tool " + base::quote(name));

  Value args = Value::object();
  // Absent and null arguments both become {}, so list_changes, which requires nothing, can be
  // called without any, while the other tools fail on their required fields.
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) args = *it;

  ToolOutcome outcome;
  bool valid = false;
  std::string problem;
  // An exception while converting or validating leaves valid false, so it ends as an argument
  // error and the handler is not run. The handler itself is called outside this block; what it
  // throws is caught by the closure made in Accept.
  try {
    nlohmann::json plain(args);
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(plain);
    valid = validator.validate(tool->input, target, &results);
    if (!valid) problem = violationText(results);
  } catch (const std::exception& e) {
    problem = base::json::exceptionMessage(e);
  }
  if (!valid) {
    outcome = toolError("invalid arguments for tool " + base::quote(name) + ": " + problem);
  } else {
    outcome = tool->handler(ctx, args);
  }

  Value content = Value::array();
  Value item = Value::object();
  item["type"] = "text";
  item["text"] = std::move(outcome.text);
  content.push_back(std::move(item));
  Value result = Value::object();
  result["content"] = std::move(content);
  // The advertised output schema describes successful results only, so an error carries just its
  // text.
  if (!outcome.isError) result["structuredContent"] = std::move(outcome.structured);
  result["isError"] = outcome.isError;
  return resultLine(id, std::move(result));
}

// Sorts one line without running a tool. At most one of reply, cancelKey and call is set in the
// result; if none is, the line needs no action. requestKey accompanies a call so that a later
// cancellation can find it.
Server::Incoming Server::Accept(std::string_view line) const {
  Incoming in;
  if (base::isBlank(line)) return in;
  // The shared parse bounds the nesting, so a message nested deeper than any request is a
  // parse error like any other rather than a stack the parser runs out of.
  base::Expected<Value> parsed = base::json::parse(line);
  if (!parsed) {
    log_->warn("invalid JSON-RPC message", {{"error", parsed.error().text()}});
    in.reply = errorLine(nullptr, kParseError, "parse error: " + parsed.error().text());
    return in;
  }
  Value msg = std::move(*parsed);
  // A batch, being an array, is refused here as a whole with a single error.
  if (!msg.is_object()) {
    in.reply = errorLine(nullptr, kInvalidRequest, "invalid request: not a JSON-RPC object");
    return in;
  }
  auto idIt = msg.find("id");
  const bool hasID = idIt != msg.end();
  auto methodIt = msg.find("method");
  if (methodIt == msg.end()) {
    // A response to a request of ours (the server sends none) or a malformed message.
    if (hasID && (msg.contains("result") || msg.contains("error"))) return in;
    // The id is echoed only if it is a string or a number; otherwise the error carries null.
    in.reply = errorLine(hasID && validID(*idIt) ? *idIt : Value(nullptr), kInvalidRequest,
                         "invalid request: no method");
    return in;
  }
  // A missing "jsonrpc" yields null, which does not equal "2.0". The string test on the method
  // must hold before get_ref is used below, as get_ref throws on another type.
  const bool wellFormed = methodIt->is_string() && msg.value("jsonrpc", Value()) == "2.0" &&
                          (!msg.contains("params") || msg["params"].is_object() ||
                           msg["params"].is_array() || msg["params"].is_null());
  // Checked before wellFormed, so a malformed message without an id is dropped silently. An
  // explicit "id": null counts as having one and is answered with "bad id".
  if (!hasID) {
    // A notification: never answered.
    if (wellFormed && methodIt->get_ref<const std::string&>() == "notifications/cancelled") {
      const Value& params = msg.value("params", Value::object());
      if (params.is_object() && params.contains("requestId") && validID(params["requestId"])) {
        // Encoded by the same function as requestKey, so the two match as text while types stay
        // apart: the number 7 gives 7, and the string "7" keeps its quotes.
        in.cancelKey = base::json::dump(params["requestId"]);
      }
    }
    return in;
  }
  const Value id = *idIt;
  if (!validID(id)) {
    in.reply = errorLine(nullptr, kInvalidRequest, "invalid request: bad id");
    return in;
  }
  if (!wellFormed) {
    in.reply = errorLine(id, kInvalidRequest, "invalid request");
    return in;
  }
  const std::string& method = methodIt->get_ref<const std::string&>();
  // The default applies only when params is absent; an explicit null stays null, hence the
  // is_object tests further on.
  const Value params = msg.value("params", Value::object());
  if (method == "initialize") {
    // A supported version is echoed back: asking for "2025-06-18" returns that. An unknown,
    // missing or non-string version gets the default, and the client decides whether to go on.
    std::string version(kDefaultProtocolVersion);
    if (params.is_object() && params.contains("protocolVersion") &&
        params["protocolVersion"].is_string()) {
      const std::string& asked = params["protocolVersion"].get_ref<const std::string&>();
      const auto& supported = SupportedProtocolVersions();
      if (std::find(supported.begin(), supported.end(), asked) != supported.end()) {
        version = asked;
      }
    }
    Value result = Value::object();
    result["protocolVersion"] = version;
    Value capabilities = Value::object();
    capabilities["tools"] = Value::object();
    result["capabilities"] = std::move(capabilities);
    Value info = Value::object();
    info["name"] = std::string(kServerName);
    info["version"] = std::string(kServerVersion);
    result["serverInfo"] = std::move(info);
    result["instructions"] = std::string(kServerInstructions);
    in.reply = resultLine(id, std::move(result));
  } else if (method == "ping") {
    in.reply = resultLine(id, Value::object());
  } else if (method == "tools/list") {
    Value result = Value::object();
    // The whole list goes out in one reply without a cursor, so params are not looked at.
    result["tools"] = *toolList_;
    in.reply = resultLine(id, std::move(result));
  } else if (method == "tools/call") {
    in.requestKey = base::json::dump(id);
    // The id and params are copied because msg ends with this function, while the closure runs
    // later on a worker. It keeps a bare pointer to the server, which must therefore outlive it;
    // Serve joins its workers first.
    in.call = [this, id, params](const base::Context& ctx) {
      // A call runs on a worker of ours: a tool that throws fails only its own call.
      std::string reply;
      if (std::optional<base::Error> thrown =
              base::catchAtEdge("tool call", [&] { reply = callTool(ctx, id, params); })) {
        log_->warn("tool call failed", {{"error", thrown->text()}});
        // The client gets a fixed text, and the details go to the log only.
        reply = errorLine(id, kInternalError, "internal error");
      }
      return reply;
    };
  } else {
    in.reply = errorLine(id, kMethodNotFound, "method not found: " + method);
  }
  return in;
}

// Runs a tool call on the caller's own thread and waits for it. A cancellation has no effect here,
// since no table of running calls exists; a message that needs no answer returns nullopt.
std::optional<std::string> Server::Handle(const base::Context& ctx, std::string_view line) const {
  Incoming in = Accept(line);
  if (in.call) return in.call(ctx);
  return in.reply;
}

// --- Serve -------------------------------------------------------------------------------

namespace {

// Writes whole reply lines, one at a time, each flushed at once.
class Writer {
 public:
  explicit Writer(FILE* out) : out_(out) {}

  // False once a write has failed; later replies are dropped.
  bool write(const std::string& line) {
    // Held across text, line feed and flush, so replies from the workers and the reading thread
    // cannot interleave.
    std::lock_guard lock(mu_);
    if (err_) return false;
    bool ok = std::fwrite(line.data(), 1, line.size(), out_) == line.size() &&
              std::fputc('\n', out_) != EOF && std::fflush(out_) == 0;
    if (!ok) {
      // A failing stdio call need not set errno, so zero is replaced by EIO to keep the error from
      // reading as a success.
      int e = errno;
      err_ = base::sysError("write reply", e != 0 ? e : EIO);
    }
    return ok;
  }

  std::optional<base::Error> error() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  FILE* out_;                       // written under mu_
  std::optional<base::Error> err_;  // guarded by mu_
};

// A wake-up descriptor for the input wait.
class Wake {
 public:
  // Non-blocking, so neither signalling nor draining can stall a thread. The counter keeps a
  // signal sent before poll begins, so no wake-up is lost.
  Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wake() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  int fd() const { return fd_; }
  void signal() const {
    // An eventfd takes exactly eight bytes. Several signals add up in the counter and are drained
    // by one read.
    uint64_t one = 1;
    if (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0) {
      // A full counter already wakes the reader.
    }
  }

 private:
  int fd_;
};

// One tool call in flight.
struct Call {
  std::string key;
  std::function<std::string(const base::Context&)> run;
  base::Context ctx;
  base::CancelFunc cancel;
  // Set by the reading thread and read by a worker, hence atomic.
  std::atomic<bool> dropped{false};  // cancelled by the client: no reply
  Call(std::string k, std::function<std::string(const base::Context&)> r, base::Context c,
       base::CancelFunc f)
      : key(std::move(k)), run(std::move(r)), ctx(std::move(c)), cancel(std::move(f)) {}
};

constexpr int kWorkers = 4;
// With four calls running, 64 more can wait, so up to 68 are accepted before the queue is full.
constexpr size_t kQueuedCalls = 64;
constexpr size_t kReadChunk = 65536;

}  // namespace

// Returns success when the input ends, and an error when the context ends, a reply cannot be
// written, or waiting or reading fails. The workers hold references to the locals here, so every
// way out of the loop has to pass through the join at the end.
base::Status Serve(const base::Context& ctx, std::shared_ptr<Service> service, FILE* in, FILE* out,
                   FILE* log) {
  auto logger = std::make_shared<Log>(log);
  Server server(std::move(service), logger);
  Writer writer(out);
  // poll and read below use the descriptor directly, so bytes that stdio has already buffered in
  // the stream would be missed; the caller must not have read from it.
  const int fd = in != nullptr ? ::fileno(in) : -1;
  if (fd < 0) return base::fail("context server input has no descriptor");

  Wake wake;
  if (wake.fd() < 0) return base::fail(base::sysError("create wake-up", errno));
  // If the context has already ended, the callback runs right here, and the counter keeps the
  // signal for the first poll. Declared after wake, it is unregistered before the descriptor
  // closes.
  std::stop_callback onEnd(ctx.stopToken(), [&wake] { wake.signal(); });

  // Calls run under a context of their own that ends with the input.
  auto [callsCtx, cancelCalls] = base::withCancel(ctx);
  std::mutex inflightMu;
  std::map<std::string, std::shared_ptr<Call>> inflight;  // guarded by inflightMu
  base::Queue<std::shared_ptr<Call>> queue(kQueuedCalls);
  std::atomic<bool> inputOpen{true};

  std::vector<std::jthread> workers;
  workers.reserve(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      // Workers do not stop with the context but when the queue reports its end, which follows
      // from closing it during shutdown.
      const base::Context never = base::Context::background();
      for (;;) {
        base::Expected<std::optional<std::shared_ptr<Call>>> next = queue.receive(never);
        if (!next || !next->has_value()) return;
        std::shared_ptr<Call> call = std::move(**next);
        // A call the client cancelled before it started does not run at all.
        std::string reply = call->dropped.load() ? std::string() : call->run(call->ctx);
        {
          std::lock_guard lock(inflightMu);
          auto it = inflight.find(call->key);
          // A client may reuse an id while the first call still runs, and the map then holds the
          // newer call. Comparing the pointers keeps the older one from removing that entry.
          if (it != inflight.end() && it->second == call) inflight.erase(it);
        }
        // Also done after a normal finish, to end the context made for this call.
        call->cancel();
        // Looked at again because a cancellation may have come during the run. It must follow the
        // erase: from then on no cancellation can find the call, so the answer is final.
        if (call->dropped.load()) continue;
        // The reading thread may be asleep in poll with no input coming; the signal lets it notice
        // the failed writer and stop.
        if (!writer.write(reply) && inputOpen.load()) wake.signal();
      }
    });
  }

  auto handleLine = [&](std::string_view line) {
    Server::Incoming incoming = server.Accept(line);
    if (incoming.cancelKey) {
      std::lock_guard lock(inflightMu);
      if (auto it = inflight.find(*incoming.cancelKey); it != inflight.end()) {
        // Set before cancelling, so a worker whose run returns because of the cancellation already
        // sees the flag and sends nothing.
        it->second->dropped = true;
        it->second->cancel();
      }
    }
    if (incoming.reply) {
      if (!writer.write(*incoming.reply)) wake.signal();
    }
    if (incoming.call) {
      // Derived from callsCtx, so one cancelCalls at the end reaches each call, while cancel stops
      // just this one.
      auto [callCtx, cancel] = base::withCancel(callsCtx);
      auto call =
          std::make_shared<Call>(incoming.requestKey, std::move(incoming.call), callCtx, cancel);
      {
        // Registered before it is queued. The other way round, a fast worker could finish and
        // erase before the entry existed, and the entry would then stay behind.
        std::lock_guard lock(inflightMu);
        inflight[call->key] = call;
      }
      if (!queue.send(ctx, call)) call->cancel();
    }
  };

  // The input, line by line; a line over the limit is dropped as it arrives.
  base::Status result;
  std::string line;
  // While set, the rest of the current line is skipped, across as many reads as it takes, until
  // its line feed arrives.
  bool oversized = false;
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    if (auto e = ctx.err()) {
      result = base::fail(*e);
      break;
    }
    if (auto e = writer.error()) {
      result = base::fail(*e);
      break;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = base::fail(base::sysError("wait for input", errno));
      break;
    }
    // Looked at before the input, so an ended context or a failed writer is acted on even while
    // the client keeps sending. The read resets the counter; without it, poll would return at once
    // forever.
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t drained = 0;
      if (::read(wake.fd(), &drained, sizeof drained) < 0) {
        // Nothing to drain.
      }
      continue;  // the checks at the top of the loop say why
    }
    // Any event counts, not just POLLIN: a hang-up or an error has to reach read, which reports it
    // as end of input or as a failure.
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = base::fail(base::sysError("read input", errno));
      break;
    }
    if (n == 0) {
      // The last line may lack its line feed.
      if (oversized) {
        logger->warn("input line exceeds the message limit",
                     {{"limit", std::to_string(kMaxMessageBytes)}});
        writer.write(server.OversizedLineReply());
      } else if (!line.empty()) {
        handleLine(line);
      }
      // The end of input travels as an error so that it leaves the loop like the other causes; it
      // becomes success after the shutdown.
      result = base::fail(ErrEndOfInput);
      break;
    }
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      if (!oversized) {
        // Tested before appending, so the buffer never grows past the limit. The line feed is not
        // counted: a line of exactly kMaxMessageBytes is handled, and one byte more is refused.
        if (line.size() + part.size() > kMaxMessageBytes) {
          oversized = true;
          // Swapping with an empty string gives the memory back, which clear() need not do.
          std::string().swap(line);
        } else {
          line.append(part);
        }
      }
      // No line feed yet: the part stays in line, and the next read continues it.
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      if (oversized) {
        logger->warn("input line exceeds the message limit",
                     {{"limit", std::to_string(kMaxMessageBytes)}});
        // Answered when the line ends and not when it first exceeds the limit, so each overlong
        // line gets one reply.
        if (!writer.write(server.OversizedLineReply())) wake.signal();
        oversized = false;
      } else {
        handleLine(line);
        line.clear();
      }
    }
  }

  // Whatever is still running belongs to a client that has gone: cancel it (killing its git
  // processes) and wait for it.
  inputOpen = false;
  cancelCalls();
  // Idle workers wait in receive; without this they would not return and the joins below would
  // hang.
  queue.close();
  for (std::jthread& w : workers) w.join();

  // Recognises the end of input by its identity or by a text that ends in ": EOF". Any other
  // cause, such as a cancelled context, is passed on to the caller.
  if (!result &&
      (base::is(result.error(), ErrEndOfInput) || result.error().text().ends_with(": EOF"))) {
    return {};
  }
  return result;
}

}  // namespace tamberlow::analysiscontext
