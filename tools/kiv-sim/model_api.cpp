// The model-API half: credential check, the three answer shapes, streamed
// events, echo.
#include <boost/json.hpp>

#include "proto/blind.h"
#include "proto/credential.h"
#include "proto/digest.h"
#include "tools/kiv-sim/sim.h"

namespace json = boost::json;

namespace {

// Answers the simulated model endpoints in three wire shapes chosen by the endpoint path; any path
// that is not one of the two named ones gets the responses shape. Sim::model_api first refuses any
// method other than POST and any forced credential refusal. It then verifies the bearer credential
// against the issuer keyring and checks the current period under mu_, taking a serial for the
// answer id at the same time. After that a Switch may replace the answer with a fixed status, a
// raw body or an echo. Otherwise the request's model and stream fields choose between one JSON
// body from whole_answer and a list of server-sent events from stream_events; both take their text
// from piece, so the streamed deltas join up to the whole answer's text.
enum class Shape : std::uint8_t { Messages, ChatCompletions, Responses };

// Every endpoint other than the two named here, a mistyped one included, gets the Responses shape.
Shape shape_of(std::string_view endpoint) {
  if (endpoint == "/v1/messages") return Shape::Messages;
  if (endpoint == "/v1/chat/completions") return Shape::ChatCompletions;
  return Shape::Responses;
}

// The Messages shape nests type and message under "error" and has no code. The other shapes always
// carry a code field, which is null when code is empty, e.g.
// {"error":{"message":...,"type":...,"code":null}}.
std::string error_body(Shape shape, std::string_view type, std::string_view message, std::string_view code = {}) {
  if (shape == Shape::Messages) {
    return json::serialize(
        json::object{{"type", "error"}, {"error", json::object{{"type", type}, {"message", message}}}});
  }
  json::object err{{"message", message}, {"type", type}};
  err["code"] = code.empty() ? json::value(nullptr) : json::value(code);
  return json::serialize(json::object{{"error", std::move(err)}});
}

// Always answers 401 with the reason prefixed by "invalid_credential: ". Messages uses the type
// authentication_error, while the other shapes use invalid_request_error with the code
// invalid_credential.
SimResponse invalid_credential(Shape shape, std::string_view why) {
  const std::string message = "invalid_credential: " + std::string(why);
  if (shape == Shape::Messages) return json_response(401, error_body(shape, "authentication_error", message));
  return json_response(401, error_body(shape, "invalid_request_error", message, "invalid_credential"));
}

// The i-th piece of the answer's text.
std::string piece(std::size_t i) {
  switch (i) {
    case 0:
      return "Hello";
    case 1:
      return " from";
    case 2:
      return " kiv-sim.";
    default:
      return " " + std::to_string(i + 1);
  }
}

// With zero pieces the text is empty.
std::string whole_text(std::size_t pieces) {
  std::string text;
  for (std::size_t i = 0; i < pieces; ++i) text += piece(i);
  return text;
}

// An empty event name leaves out the "event:" line, as the chat chunks need. The blank line after
// the data ends each event.
std::string sse(std::string_view event, const json::value& data) {
  std::string out;
  if (!event.empty()) out += "event: " + std::string(event) + "\n";
  out += "data: " + json::serialize(data) + "\n\n";
  return out;
}

// The input always counts as 1 token and each piece as one output token, so 3 pieces give 3 output
// tokens and a total of 4.
json::object usage(Shape shape, std::size_t pieces) {
  if (shape == Shape::Messages) return json::object{{"input_tokens", 1}, {"output_tokens", pieces}};
  if (shape == Shape::ChatCompletions) {
    return json::object{{"prompt_tokens", 1}, {"completion_tokens", pieces}, {"total_tokens", pieces + 1}};
  }
  return json::object{{"input_tokens", 1}, {"output_tokens", pieces}, {"total_tokens", pieces + 1}};
}

// Shared by the whole answer and the final streamed event; its "msg_" + id matches the item_id of
// the streamed deltas.
json::object message_item(const std::string& id, const std::string& text) {
  return json::object{
      {"type", "message"},
      {"id", "msg_" + id},
      {"status", "completed"},
      {"role", "assistant"},
      {"content", json::array{json::object{{"type", "output_text"}, {"text", text}, {"annotations", json::array{}}}}}};
}

// The id prefix depends on the shape ("msg_", "chatcmpl-" or "resp_"). now fills the shape's
// creation field; Messages has none.
std::string whole_answer(Shape shape, const std::string& id, const std::string& model, std::size_t pieces,
                         std::int64_t now) {
  const std::string text = whole_text(pieces);
  if (shape == Shape::Messages) {
    return json::serialize(json::object{{"id", "msg_" + id},
                                        {"type", "message"},
                                        {"role", "assistant"},
                                        {"model", model},
                                        {"content", json::array{json::object{{"type", "text"}, {"text", text}}}},
                                        {"stop_reason", "end_turn"},
                                        {"stop_sequence", nullptr},
                                        {"usage", usage(shape, pieces)}});
  }
  if (shape == Shape::ChatCompletions) {
    return json::serialize(json::object{
        {"id", "chatcmpl-" + id},
        {"object", "chat.completion"},
        {"created", now},
        {"model", model},
        {"choices", json::array{json::object{{"index", 0},
                                             {"message", json::object{{"role", "assistant"}, {"content", text}}},
                                             {"finish_reason", "stop"}}}},
        {"usage", usage(shape, pieces)}});
  }
  return json::serialize(json::object{{"id", "resp_" + id},
                                      {"object", "response"},
                                      {"created_at", now},
                                      {"status", "completed"},
                                      {"model", model},
                                      {"output", json::array{message_item(id, text)}},
                                      {"usage", usage(shape, pieces)}});
}

// Returns fully framed event strings in sending order; this function sets no pacing.
std::vector<std::string> stream_events(Shape shape, const std::string& id, const std::string& model, std::size_t pieces,
                                       std::int64_t now) {
  std::vector<std::string> events;
  if (shape == Shape::Messages) {
    // The opening message reports 0 output tokens; the final count comes in message_delta.
    events.push_back(sse("message_start", json::object{{"type", "message_start"},
                                                       {"message", json::object{{"id", "msg_" + id},
                                                                                {"type", "message"},
                                                                                {"role", "assistant"},
                                                                                {"model", model},
                                                                                {"content", json::array{}},
                                                                                {"stop_reason", nullptr},
                                                                                {"stop_sequence", nullptr},
                                                                                {"usage", usage(shape, 0)}}}}));
    events.push_back(
        sse("content_block_start", json::object{{"type", "content_block_start"},
                                                {"index", 0},
                                                {"content_block", json::object{{"type", "text"}, {"text", ""}}}}));
    for (std::size_t i = 0; i < pieces; ++i) {
      events.push_back(sse("content_block_delta",
                           json::object{{"type", "content_block_delta"},
                                        {"index", 0},
                                        {"delta", json::object{{"type", "text_delta"}, {"text", piece(i)}}}}));
    }
    events.push_back(sse("content_block_stop", json::object{{"type", "content_block_stop"}, {"index", 0}}));
    events.push_back(sse("message_delta",
                         json::object{{"type", "message_delta"},
                                      {"delta", json::object{{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                      {"usage", json::object{{"output_tokens", pieces}}}}));
    events.push_back(sse("message_stop", json::object{{"type", "message_stop"}}));
    return events;
  }
  if (shape == Shape::ChatCompletions) {
    // Every chunk repeats the id, created time and model; finish_reason stays null until the last
    // chunk.
    const auto chunk = [&](json::object delta, json::value finish) {
      return sse("", json::object{{"id", "chatcmpl-" + id},
                                  {"object", "chat.completion.chunk"},
                                  {"created", now},
                                  {"model", model},
                                  {"choices", json::array{json::object{{"index", 0},
                                                                       {"delta", std::move(delta)},
                                                                       {"finish_reason", std::move(finish)}}}}});
    };
    // A role chunk with empty content comes first, then one chunk per piece, then an empty delta
    // with "stop".
    events.push_back(chunk(json::object{{"role", "assistant"}, {"content", ""}}, nullptr));
    for (std::size_t i = 0; i < pieces; ++i) events.push_back(chunk(json::object{{"content", piece(i)}}, nullptr));
    events.push_back(chunk(json::object{}, "stop"));
    // The closing marker is not JSON, so it is framed by hand rather than through sse.
    events.push_back("data: [DONE]\n\n");
    return events;
  }
  // The created and completed events share these fields. Only the completed one carries the full
  // message and the usage.
  const json::object base{{"id", "resp_" + id}, {"object", "response"}, {"created_at", now}, {"model", model}};
  json::object created = base;
  created["status"] = "in_progress";
  created["output"] = json::array{};
  events.push_back(sse("response.created", json::object{{"type", "response.created"}, {"response", created}}));
  for (std::size_t i = 0; i < pieces; ++i) {
    events.push_back(sse("response.output_text.delta", json::object{{"type", "response.output_text.delta"},
                                                                    {"item_id", "msg_" + id},
                                                                    {"output_index", 0},
                                                                    {"content_index", 0},
                                                                    {"delta", piece(i)}}));
  }
  json::object done = base;
  done["status"] = "completed";
  done["output"] = json::array{message_item(id, whole_text(pieces))};
  done["usage"] = usage(shape, pieces);
  events.push_back(sse("response.completed", json::object{{"type", "response.completed"}, {"response", done}}));
  return events;
}

}  // namespace

// Reports the headers as [name, value] pairs in request order and the body only as its lowercase
// hex SHA-256 and its length.
SimResponse echo_response(const SimRequest& request) {
  json::array headers;
  for (const auto& [name, value] : request.headers)
    headers.push_back(json::array{json::string(name), json::string(value)});
  return json_response(200, json::serialize(json::object{{"method", request.method},
                                                         {"target", request.target},
                                                         {"headers", std::move(headers)},
                                                         {"body_sha256", hex_lower(sha256(request.body))},
                                                         {"body_length", request.body.size()}}));
}

SimResponse Sim::model_api(const SimRequest& request, std::string_view endpoint, const Switch* sw) {
  const Shape shape = shape_of(endpoint);
  // The method is checked before anything else, so a GET gets 405 even without a credential.
  if (request.method != "POST") {
    return json_response(405, error_body(shape, "invalid_request_error", "method not allowed"));
  }
  // This switch refuses the request before the header is read, even if the credential is valid.
  if (sw && sw->invalid_credential) return invalid_credential(shape, "refused by a kiv-sim switch");

  // The bearer credential, checked for real.
  const auto auth = request.header("authorization");
  constexpr std::string_view bearer = "Bearer ";
  // The scheme must be exactly "Bearer " with a capital B and one space; "bearer x" is refused.
  if (!auth || !std::string_view(*auth).starts_with(bearer)) return invalid_credential(shape, "no bearer credential");
  const auto credential = parse_credential_token(std::string_view(*auth).substr(bearer.size()));
  if (!credential) return invalid_credential(shape, proto_error_text(credential.error()));
  // The key is picked by the credential's own plan and adult flag, and key() may wait for it to be
  // generated. A key that couldn't be made is reported like a bad signature.
  const IssuerKey* key = keys_->key(credential->plan, credential->adult);
  if (!key || !verify_credential(*credential, key->public_key())) {
    return invalid_credential(shape, "the signature doesn't verify");
  }
  std::uint64_t serial = 0;
  std::int64_t now_secs = 0;
  {
    std::lock_guard lock(mu_);
    // Only the current period (offset 0) is accepted here, so a credential issued for the next
    // period is refused until that period begins.
    const std::uint32_t current = period_number(credential->plan, 0);
    if (credential->day != current) {
      return invalid_credential(shape, "the credential is for period " + std::to_string(credential->day) +
                                           ", not the current " + std::to_string(current));
    }
    // The serial only advances for accepted credentials, giving the ids "sim_1", "sim_2" and so
    // on.
    serial = ++serial_;
    now_secs = now();
  }

  // With a status switch, a raw body replaces the error body and brings its own content type.
  // Without one, json_response's headers stay.
  if (sw && sw->status) {
    SimResponse r = json_response(*sw->status, sw->body ? *sw->body : error_body(shape, sw->type, sw->message));
    if (sw->body) r.headers = {{"content-type", sw->content_type}};
    return r;
  }
  // A raw body without a status keeps SimResponse's default status.
  if (sw && sw->body) {
    SimResponse r;
    r.headers = {{"content-type", sw->content_type}};
    r.body = *sw->body;
    return r;
  }
  if (sw && sw->echo) return echo_response(request);
  boost::system::error_code ec;
  // A body that doesn't parse or isn't an object is not refused: the answer uses "sim-model" and
  // is not streamed.
  const json::value body = json::parse(request.body, ec);
  const json::object* o = !ec && body.is_object() ? &body.as_object() : nullptr;
  std::string model = "sim-model";
  bool stream = false;
  if (o) {
    if (const json::value* m = o->if_contains("model"); m && m->is_string()) model = std::string(m->as_string());
    if (const json::value* s = o->if_contains("stream"); s && s->is_bool()) stream = s->as_bool();
  }
  // A switch can set the number of pieces; the default is 3, and 0 gives empty text.
  const std::size_t pieces = sw && sw->events ? *sw->events : 3;
  const std::string id = "sim_" + std::to_string(serial);
  if (!stream) return json_response(200, whole_answer(shape, id, model, pieces, now_secs));
  SimResponse r;
  r.mode = SimResponse::Mode::Stream;
  r.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  r.events = stream_events(shape, id, model, pieces, now_secs);
  // Pacing and the early drop only take effect on streamed answers, which is why they are copied
  // here.
  if (sw) {
    r.interval = sw->interval;
    r.drop_after = sw->drop_after;
  }
  return r;
}
