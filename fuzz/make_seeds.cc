// Writes the seed corpora of the fuzz targets: a few valid inputs each, made
// with the encoders of the code under test so that they stay valid as the
// formats evolve. Usage: fuzz_make_seeds DIR (writes DIR/<target>/seed-NN).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "fuzz_support.h"
#include "gnplugin5.pb.h"
#include "plugin/codec/msgpack.h"
#include "plugin/codec/state.h"
#include "plugin/codec/type_json.h"
#include "plugin/h2/grpc_wire.h"
#include "plugin/mux/frame.h"
#include "plugin/rpc/jsonrpc.h"

namespace {

using plugin::HostType;
using plugin::HostValue;

// One target's seed directory. Files are numbered from 0 in the order of the Add calls, so a
// second run into the same directory overwrites the same names; inserting a seed in the middle
// shifts the names of those after it.
class Corpus {
 public:
  Corpus(std::filesystem::path root, std::string target) : dir_(std::move(root) / target) {
    // Creates missing parents too and accepts a directory that is already there. A failure throws,
    // and nothing here catches it, so the run ends.
    std::filesystem::create_directories(dir_);
  }
  void Add(const std::string& bytes) {
    char name[32];
    // Pads to two digits, seed-00 first; index 100 would give seed-100, which still fits the
    // buffer.
    std::snprintf(name, sizeof name, "seed-%02d", next_++);
    // Binary mode keeps newline bytes in msgpack or protobuf data untranslated. The temporary
    // stream closes at the end of the statement, so the file is complete when Add returns.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  template <typename Message>
  void AddMessage(const Message& m) {
    Add(m.SerializeAsString());
  }

 private:
  std::filesystem::path dir_;
  int next_ = 0;
};

// Unwraps a result or aborts with its error message, so an encoder that refuses an example value
// stops the generator and no seed is written from it.
template <typename T>
T Must(base::Result<T> r) {
  // The message argument is evaluated even on success, so error() has to stay behind the ok()
  // test.
  fuzz::Check(r.ok(), r.ok() ? "" : r.error().message().c_str());
  return std::move(r).value();
}

HostValue Str(std::string_view s) { return Must(HostValue::String(s)); }

// These indices rest on the order of fuzz::WantedTypes(): the statuscake_test state first, the
// provider configuration second. The type bytes given to Prefixed rely on the same order.
const HostType& TestType() { return fuzz::WantedTypes()[0]; }
const HostType& ConfigType() { return fuzz::WantedTypes()[1]; }

// A stored statuscake_test state; attributes left out are null.
constexpr const char* kStateJSON =
    R"({"id":"123","test_id":"123","website_name":"Example","website_url":"https://www.example.com",)"
    R"("test_type":"HTTP","check_rate":300,"timeout":40,"trigger_rate":5,"confirmations":2,)"
    R"("paused":false,"enable_ssl_alert":false,"follow_redirect":true,"contact_group":["7","9"],)"
    R"("node_locations":["UK1","US2"],"test_tags":["web"],"status":"Up","uptime":99.98,)"
    R"("status_codes":"500,503","port":443,"custom_header":"{\"X-Probe\":\"yes\"}",)"
    R"("find_string":"Welcome","do_not_find":false,"basic_user":"monitor","basic_pass":"secret"})";

// Decoded against the real resource type, so a schema change that no longer takes kStateJSON stops
// the run here. Config() and PlannedCreate() are both derived from this value.
HostValue State() { return Must(plugin::DecodeJSONStateText(kStateJSON, TestType())); }

// The configuration a user writes: no computed attributes, no identifier.
HostValue Config() {
  HostValue v = State();
  for (const char* name : {"id", "test_id", "status", "uptime"}) {
    // A null carries a type, which is taken from the attribute it replaces; each listed name must
    // therefore exist in the resource type.
    v = v.WithAttribute(name, HostValue::Null(v.Attribute(name)->type()));
  }
  return v;
}

// A planned state for a create: the computed attributes unknown.
HostValue PlannedCreate() {
  // Starts from Config(), where these attributes are already null; the typed nulls still supply
  // the type each unknown needs.
  HostValue v = Config();
  for (const char* name : {"id", "test_id", "status", "uptime"}) {
    v = v.WithAttribute(name, HostValue::Unknown(v.Attribute(name)->type()));
  }
  return v;
}

// The type is a separate argument because a value may be encoded against its own type or against
// dynamic; Codec does both with State().
std::string Msgpack(const HostValue& v, const HostType& t) { return Must(plugin::EncodeMsgpack(v, t)); }

// Even a null value is encoded into bytes, so a null prior state in a request is a field that is
// present and holds null, not an absent field.
gnplugin5::DynamicValue Dynamic(const HostValue& v, const HostType& t) {
  gnplugin5::DynamicValue d;
  d.set_msgpack(Msgpack(v, t));
  return d;
}

HostValue ProviderConfig() {
  // The values are matched by position, so they must follow the attribute order of the
  // configuration type.
  return HostValue::Object(ConfigType(), {Str("key1"), Str("user1")});  // apikey, username
}

// One example value of each nested wanted type (fuzz::WantedTypes()[3..]).
std::vector<HostValue> NestedValues() {
  const auto& types = fuzz::WantedTypes();
  // types[3] is a list of maps of sets, so three element() steps lead to the object type inside.
  const HostType inner = types[3].element().element().element();
  HostValue obj = HostValue::Object(
      inner, {HostValue::Int(7), HostValue::Tuple(inner.attributes()[1].type, {Str("x"), HostValue::Bool(true)}),
              HostValue::Null(HostType::Dynamic())});
  HostValue set = HostValue::Set(inner, {obj});
  // MapOfType and Collection are given the whole collection type, while Set is given only the
  // element type; hence types[3].element() here but inner above.
  HostValue map = HostValue::MapOfType(types[3].element(), {{"k", set}});
  std::vector<HostValue> out;
  // The second list element is unknown, which puts an unknown inside a collection that is itself
  // known.
  out.push_back(HostValue::Collection(types[3], {map, HostValue::Unknown(types[3].element())}));
  out.push_back(HostValue::MapOfType(
      types[4], {{"a", HostValue::Collection(types[4].element(), {HostValue::Int(1), HostValue::Double(0.5)})},
                 {"b", HostValue::Null(types[4].element())}}));
  out.push_back(HostValue::Set(types[5].element(),
                               {HostValue::Set(HostType::String(), {Str("a"), Str("b")})}));
  // 99.98 is parsed from text because no double holds it exactly. The string is an e followed by
  // the combining accent U+0301, whose composed form has different bytes. The last element, a list
  // of dynamic, mixes a string and a number.
  out.push_back(HostValue::Tuple(
      types[6], {HostValue::Number(Must(plugin::Number::Parse("99.98"))), Str("e\xcc\x81"),
                 HostValue::Bool(false), HostValue::Int(-1),
                 HostValue::Collection(types[6].elements()[4], {Str("dyn"), HostValue::Int(300)})}));
  // attributes()[0] of types[7] is nested, and attributes()[0] of that is deep, a map of dynamic
  // values.
  out.push_back(HostValue::Object(
      types[7], {HostValue::Object(types[7].attributes()[0].type,
                                   {HostValue::MapOfType(types[7].attributes()[0].type.attributes()[0].type,
                                                         {{"z", HostValue::Bool(true)}})}),
                 HostValue::Set(HostType::Number(), {HostValue::Int(1), HostValue::Int(2)})}));
  return out;
}

// Builds the layout that fuzz::SplitType takes apart. It reduces the byte modulo the number of
// wanted types, which is eight, so indices 0 to 7 select themselves.
std::string Prefixed(size_t type_index, const std::string& rest) {
  return std::string(1, static_cast<char>(type_index)) + rest;
}

void Codec(const std::filesystem::path& root) {
  const auto& types = fuzz::WantedTypes();
  Corpus mp(root, "msgpack");
  mp.Add(Prefixed(0, Msgpack(State(), TestType())));
  mp.Add(Prefixed(0, Msgpack(PlannedCreate(), TestType())));
  mp.Add(Prefixed(0, "\xc0"));
  // The length is explicit because the bytes contain NULs; built from the bare literal, the string
  // would end after its first byte.
  mp.Add(Prefixed(0, std::string("\xd4\x00\x00", 3)));
  mp.Add(Prefixed(1, Msgpack(ProviderConfig(), ConfigType())));
  // Index 2 is dynamic, so the value is encoded against dynamic as well; the prefix and the
  // encoding type must agree for the seed to decode.
  mp.Add(Prefixed(2, Msgpack(State(), HostType::Dynamic())));
  mp.Add(Prefixed(2, Msgpack(HostValue::Int(300), HostType::Dynamic())));
  std::vector<HostValue> nested = NestedValues();
  // NestedValues() starts at wanted type 3, so prefix, value and type move together: nested[0]
  // goes with types[3], nested[4] with types[7].
  for (size_t i = 0; i < nested.size(); ++i) mp.Add(Prefixed(3 + i, Msgpack(nested[i], types[3 + i])));

  Corpus tj(root, "type_json");
  // These seeds have no type byte, since the type document is itself the input. The two written by
  // hand below add spellings with extra spaces and an empty tuple.
  for (const HostType& t : types) tj.Add(plugin::EncodeTypeJSON(t));
  tj.Add(R"([ "set" , "string" ])");
  tj.Add(R"(["tuple",[]])");

  Corpus sj(root, "state_json");
  sj.Add(Prefixed(0, kStateJSON));
  // Gives members in other JSON kinds than kStateJSON does: a number and a bool as strings, and a
  // string as a number.
  sj.Add(Prefixed(0, R"({"id":"1","check_rate":"300","paused":"true","website_name":42})"));
  sj.Add(Prefixed(1, R"({"username":"user1","apikey":"key1"})"));
  sj.Add(Prefixed(7, Must(plugin::ValueToJSON(nested[4], types[7])).dump()));

  Corpus sf(root, "state_flat");
  // One key=value per line. A key ending in .# holds a count: contact_group.#=2 is followed by two
  // members, node_locations.#=0 by none.
  sf.Add(Prefixed(0,
                  "id=123\ntest_id=123\nwebsite_name=Example\nwebsite_url=https://www.example.com\n"
                  "test_type=HTTP\ncheck_rate=300\npaused=false\nuptime=99.98\n"
                  "contact_group.#=2\ncontact_group.1234=7\ncontact_group.5678=9\n"
                  "node_locations.#=0\ntest_tags.#=74D93920-ED26-11E3-AC10-0800200C9A66"));
  sf.Add(Prefixed(1, "username=user1\napikey=key1"));
  // For types[7]. The nested object is written like a block list of one, with count 1 and index 0,
  // and .% counts the entries of the map deep.
  sf.Add(Prefixed(7, "s.#=2\ns.1=1\ns.2=2\nnested.#=1\nnested.0.deep.%=1\nnested.0.deep.k=v"));
}

// The big-endian pair that the apiclient target reads back: 404 becomes the bytes 1 and 148. For
// 200 the first byte is NUL, which the brace form keeps as a character.
std::string Status(int code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

void APIClient(const std::filesystem::path& root) {
  Corpus c(root, "apiclient");
  const std::string list = "[" + fuzz::DetailReply(1) + "]";
  // The number is the call the target switches on: 0 and 1 are the bare GET and PUT, 2 to 6 are
  // All, AllWithFilter, Detail, Update and Delete.
  const std::vector<std::pair<int, std::string>> seeds = {
      {0, R"({"ErrNo":0,"Error":"denied"})"},
      {0, R"({"ErrNo":3,"Error":"denied"})"},
      {1, "not json"},
      {2, list},
      {3, "null"},
      {4, fuzz::DetailReply(42)},
      {5, R"({"Success":true,"Message":"Test Inserted","InsertID":123,"Issues":null})"},
      {5, R"({"Success":false,"Message":"refused","Issues":{"WebsiteURL":"bad","Port":1}})"},
      {5, R"({"Success":false,"Message":"","Issues":["a",2,true]})"},
      {6, R"({"Success":true,"Error":null})"},
      {6, R"({"Success":false})"},
  };
  // Status 200 throughout, because a status outside 200..299 becomes an httpError before the
  // endpoint sees the body, and these seeds are about the body's shape.
  for (const auto& [call, body] : seeds) c.Add(std::string(1, static_cast<char>(call)) + Status(200) + body);
  // Detail calls with failing statuses, one with an empty body and one with a body that is not
  // JSON.
  c.Add(std::string(1, '\4') + Status(404) + "");
  c.Add(std::string(1, '\4') + Status(301) + "<html>moved</html>");
}

// A create (from a null prior state to `create_next`), an update (a rename)
// and a destroy, for the plan and apply requests alike: `next` gives the
// request's new-state field, `private_data` its private-data field.
// The provider target's corpus: each request after its method's byte.
class MethodCorpus {
 public:
  explicit MethodCorpus(const std::filesystem::path& root) : corpus_(root, "provider") {}
  template <typename Message>
  void Add(fuzz::ProviderMethod method, const Message& m) {
    // The enumerators lie below kCount, so the target's modulo leaves them as they are; kStop, for
    // example, is byte 6.
    corpus_.Add(std::string(1, static_cast<char>(method)) + m.SerializeAsString());
  }

 private:
  Corpus corpus_;
};

// A create (from a null prior state to `create_next`), an update (a rename)
// and a destroy, for the plan and apply requests alike: `next` gives the
// request's new-state field, `private_data` its private-data field.
template <typename Request, typename Next, typename Private>
void ChangeSeeds(MethodCorpus& c, fuzz::ProviderMethod method, Request req,
                 const HostValue& create_next, Next next, Private private_data) {
  const HostType& t = TestType();
  req.set_type_name("statuscake_test");
  *req.mutable_prior_state() = Dynamic(HostValue::Null(t), t);
  *next(req) = Dynamic(create_next, t);
  *req.mutable_config() = Dynamic(Config(), t);
  // The create is added before any private data is set. The same message is then changed in place,
  // so each later seed inherits whatever is not overwritten.
  c.Add(method, req);
  *req.mutable_prior_state() = Dynamic(State(), t);
  *next(req) = Dynamic(State().WithAttribute("website_name", Str("Renamed")), t);
  *private_data(req) = R"({"schema_version":"0"})";
  c.Add(method, req);
  *next(req) = Dynamic(HostValue::Null(t), t);
  // The destroy replaces only the new state, with null; prior state, config and private data
  // remain from the update.
  c.Add(method, req);
}

void Provider(const std::filesystem::path& root) {
  using M = fuzz::ProviderMethod;
  const HostValue state = State(), config = Config(), planned = PlannedCreate();
  const HostType& t = TestType();
  MethodCorpus c(root);

  // A message with no field set serializes to nothing, so this seed and the next are just their
  // method byte.
  c.Add(M::kGetSchema, gnplugin5::GetProviderSchema::Request());
  c.Add(M::kStop, gnplugin5::Stop::Request());

  gnplugin5::PrepareProviderConfig::Request prep;
  *prep.mutable_config() = Dynamic(ProviderConfig(), ConfigType());
  c.Add(M::kPrepareProviderConfig, prep);

  gnplugin5::Configure::Request conf;
  conf.set_gantrel_version("0.12.31");
  *conf.mutable_config() = Dynamic(ProviderConfig(), ConfigType());
  c.Add(M::kConfigure, conf);

  gnplugin5::ValidateResourceTypeConfig::Request v;
  v.set_type_name("statuscake_test");
  *v.mutable_config() = Dynamic(config, t);
  c.Add(M::kValidateResourceTypeConfig, v);
  *v.mutable_config() = Dynamic(
      config.WithAttribute("contact_id", HostValue::Number(Must(plugin::Number::Parse("1.5")))), t);
  // Differs from the seed before it only in contact_id, which is null in Config() because
  // kStateJSON leaves it out, and is the fraction 1.5 here.
  c.Add(M::kValidateResourceTypeConfig, v);

  gnplugin5::ValidateDataSourceConfig::Request vd;
  vd.set_type_name("statuscake_test");
  *vd.mutable_config() = Dynamic(config, t);
  c.Add(M::kValidateDataSourceConfig, vd);
  gnplugin5::ReadDataSource::Request rd;
  rd.set_type_name("statuscake_test");
  *rd.mutable_config() = Dynamic(config, t);
  c.Add(M::kReadDataSource, rd);

  gnplugin5::UpgradeResourceState::Request u;
  u.set_type_name("statuscake_test");
  u.mutable_raw_state()->set_json(kStateJSON);
  c.Add(M::kUpgradeResourceState, u);
  // A fresh message, so that this seed holds the flatmap form of the raw state alone and not the
  // JSON set above.
  gnplugin5::UpgradeResourceState::Request uf;
  uf.set_type_name("statuscake_test");
  auto& flat = *uf.mutable_raw_state()->mutable_flatmap();
  flat["id"] = "123";
  flat["website_name"] = "Example";
  flat["check_rate"] = "300";
  // The count has to match the members that follow, here the single contact_group.1234.
  flat["contact_group.#"] = "1";
  flat["contact_group.1234"] = "7";
  c.Add(M::kUpgradeResourceState, uf);

  gnplugin5::ReadResource::Request r;
  r.set_type_name("statuscake_test");
  *r.mutable_current_state() = Dynamic(state, t);
  c.Add(M::kReadResource, r);

  // The plan's create proposes the config itself, its computed attributes null; the apply below
  // takes PlannedCreate(), where the same attributes are unknown.
  ChangeSeeds(c, M::kPlanResourceChange, gnplugin5::PlanResourceChange::Request(), config,
              [](auto& r) { return r.mutable_proposed_new_state(); },
              [](auto& r) { return r.mutable_prior_private(); });
  ChangeSeeds(c, M::kApplyResourceChange, gnplugin5::ApplyResourceChange::Request(), planned,
              [](auto& r) { return r.mutable_planned_state(); },
              [](auto& r) { return r.mutable_planned_private(); });

  gnplugin5::ImportResourceState::Request im;
  im.set_type_name("statuscake_test");
  im.set_id("12345");
  c.Add(M::kImportResourceState, im);
}

void Protocol4(const std::filesystem::path& root) {
  // Encoded once and used twice, as a jsonrpc seed and as the payload of the mux data frames
  // below.
  const std::string request =
      mux::EncodeRequest({"Echo.Echo", nlohmann::json{{"a", 1}, {"b", {true, nullptr, "x"}}}, 1});
  Corpus rpc(root, "jsonrpc");
  rpc.Add(request);
  rpc.Add(mux::EncodeReply({7, "done", std::nullopt}));
  // A failed reply: the result is null and the error is set. Its id is a string where the reply
  // above has a number.
  rpc.Add(mux::EncodeReply({"id-2", nullptr, std::string("unknown method: X.Y")}));
  // Written by hand to have params null instead of an array.
  rpc.Add(R"({"method":"Plugin.ProviderSchema","params":null,"id":3})");

  Corpus diff(root, "diff_line");
  // The prior state keeps its attributes as flat string pairs, while the config is ordinary JSON:
  // port is "443" in one and 443 in the other. The test type and the contact groups differ, so
  // there is something to diff.
  const std::string state =
      R"({"id":"1001","attributes":{"contact_group.#":"1","contact_group.12":"12","id":"1001","port":"443",)"
      R"("test_type":"HTTP","website_name":"Example","website_url":"https://example.com"}})";
  const std::string config =
      R"({"contact_group":["12","34"],"port":443,"test_type":"TCP","website_name":"Example",)"
      R"("website_url":"https://example.com"})";
  // Ends in a newline, as a line on the wire does; the two seeds after it do not.
  diff.Add(R"({"method":"Plugin.Diff","params":[{"info":{"id":"statuscake_test.x","type":"statuscake_test"},)"
           R"("state":)" + state + R"(,"config":)" + config + R"(}],"id":1})" + "\n");
  // Puts the members in another order, with the method last, and has a string id and a null
  // config.
  diff.Add(R"({"id":"a","params":[{"config":null,"info":{"type":"statuscake_test"},"state":)" + state +
           R"(}],"method":"Plugin.Diff"})");
  // A null prior state, as for a resource that does not exist yet.
  diff.Add(R"({"method":"Plugin.Diff","params":[{"info":{"type":"statuscake_test"},"state":null,"config":)" +
           config + R"(}],"id":2})");

  Corpus frames(root, "mux_frames");
  std::string open;
  // Stream 1 is opened by a window update that carries SYN and grants nothing extra.
  mux::AppendHeader(mux::WindowUpdateHeader(1, mux::kSyn, 0), open);
  std::string call = open;
  // The payload follows its header directly, so the length must be exactly the request's size or
  // the next header would be read from the wrong place.
  mux::AppendHeader(mux::DataHeader(1, 0, static_cast<uint32_t>(request.size())), call);
  call += request;
  // An empty data frame whose only purpose is to carry FIN.
  mux::AppendHeader(mux::DataHeader(1, mux::kFin, 0), call);
  frames.Add(call);
  std::string two = call;
  // Follows the complete first call. Stream 3 is opened by the data frame itself, gets a window
  // update and is then reset instead of finished.
  mux::AppendHeader(mux::DataHeader(3, mux::kSyn, static_cast<uint32_t>(request.size())), two);
  two += request;
  mux::AppendHeader(mux::WindowUpdateHeader(3, 0, 4096), two);
  mux::AppendHeader(mux::DataHeader(3, mux::kRst, 0), two);
  frames.Add(two);
  std::string control;
  mux::AppendHeader(mux::PingHeader(mux::kSyn, 42), control);
  mux::AppendHeader(mux::GoAwayHeader(mux::GoAwayCode::kNormal), control);
  frames.Add(control);
}

// What an HTTP/2 client sends: nghttp2's client session, its output
// collected (preface, SETTINGS, then the frames of the calls).
class H2ClientBytes {
 public:
  H2ClientBytes() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_client_new(&session_, cb, this);
    // nghttp2 copies the callbacks into the session, so they can go at once. None are set, because
    // Take() pulls the output and no send callback is needed.
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2ClientBytes() { nghttp2_session_del(session_); }
  // The session is owned here and freed once, and queued calls point into bodies_; a copy would
  // free the session twice.
  H2ClientBytes(const H2ClientBytes&) = delete;
  H2ClientBytes& operator=(const H2ClientBytes&) = delete;

  // A call of `path` with `body`, in DATA frames of at most `frame` bytes.
  int32_t Call(const std::string& path, std::string body, size_t frame, bool end,
               const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", "POST"}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path},
        {"content-type", "application/grpc"}, {"te", "trailers"}};
    h.insert(h.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nv;
    // Taken by reference, because the entries point into the strings of h. The extra headers are
    // added before this loop since growing h would move those strings. Without the no-copy flags
    // nghttp2 copies names and values on submit, so h may end with this function.
    for (auto& [k, v] : h) {
      nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    bodies_.push_back({std::move(body), 0, frame, end});
    nghttp2_data_provider p{};
    p.source.ptr = &bodies_.back();
    p.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                         nghttp2_data_source* src, void*) -> ssize_t {
      auto& b = *static_cast<Body*>(src->ptr);
      // The smallest of nghttp2's room, the frame cap and what is left. The framed message "held"
      // is 5 + 4 = 9 bytes, so a cap of 3 gives three DATA frames.
      const size_t n = std::min({len, b.frame, b.bytes.size() - b.sent});
      std::memcpy(buf, b.bytes.data() + b.sent, n);
      b.sent += n;
      if (b.sent == b.bytes.size()) {
        // The flag makes nghttp2 end the stream with this frame. A call with end false sends its
        // last bytes without it, and when asked again with nothing left it defers, which leaves
        // the stream open.
        if (b.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
        else if (n == 0) return NGHTTP2_ERR_DEFERRED;
      }
      return static_cast<ssize_t>(n);
    };
    // Returns the new stream's id, which Reset() takes, or a negative nghttp2 error code.
    return nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &p, nullptr);
  }
  void Reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  void Ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }

  // Everything queued so far, as bytes.
  std::string Take() {
    std::string out;
    const uint8_t* data = nullptr;
    // The buffer belongs to nghttp2 and is valid only until the next send call, so each chunk is
    // copied at once. A later Take() returns only what was queued since.
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) out.append(reinterpret_cast<const char*>(data), n);
    return out;
  }

 private:
  // The send state of one call: its bytes, how many have gone out, the cap per DATA frame, and
  // whether the last byte also ends the stream.
  struct Body {
    std::string bytes;
    size_t sent;
    size_t frame;
    bool end;
  };
  nghttp2_session* session_ = nullptr;
  // A deque because push_back leaves existing elements where they are: the data source of each
  // earlier call still points at its Body until Take() has sent it.
  std::deque<Body> bodies_;
};

void Protocol5(const std::filesystem::path& root) {
  using plugin::h2::FrameMessage;
  Corpus c(root, "h2_framing");
  // Byte 0 even: a DATA payload, read in pieces of 1 << ((byte 0 >> 1) % 12).
  c.Add(std::string(1, '\x00') + FrameMessage("hello") + FrameMessage("") + FrameMessage(std::string(300, 'x')));
  // Byte 6 means pieces of 1 << 3 = 8 bytes. The framed "cut" is exactly one piece; the second
  // message, 11 bytes when whole, is cut to its prefix and two bytes, so the input ends inside it.
  c.Add(std::string(1, '\x06') + FrameMessage("cut") + FrameMessage("abcdef").substr(0, 7));
  std::string compressed = FrameMessage("z");
  // The first byte of a gRPC message prefix is the compressed flag. Only the flag changes; the
  // payload is still the plain z.
  compressed[0] = 1;
  c.Add(std::string(1, '\x02') + FrameMessage("ok") + compressed);
  // Byte 0 odd: what a client sends on a connection.
  {
    H2ClientBytes h;
    h.Call("/t.T/Echo", FrameMessage("one call"), 16384, true);
    // Byte 0x15 is 21: odd, so a connection, in pieces of 1 << 10 = 1024 bytes.
    c.Add("\x15" + h.Take());
  }
  {
    H2ClientBytes h;
    // Two messages, 6 and 7 bytes framed, sent one byte per DATA frame, so that prefixes and
    // payloads both span frames.
    h.Call("/t.T/Stream", FrameMessage("a") + FrameMessage("bc"), 1, true);
    // The timeout is 100 milliseconds. The target moves its clock 50 ms per piece, and pieces are
    // one byte here, so it runs out while later bytes are still arriving.
    h.Call("/t.T/Held", FrameMessage("held"), 3, true, {{"grpc-timeout", "100m"}});
    h.Ping();
    c.Add("\x01" + h.Take());
  }
  {
    H2ClientBytes h;
    const int32_t id = h.Call("/t.T/Echo", FrameMessage("abcdefgh").substr(0, 6), 16384, false);
    h.Take();
    h.Reset(id);
    h.Call("/t.T/Nope", FrameMessage("x"), 16384, true, {{"grpc-encoding", "gzip"}});
    h.Call("/t.T/Echo", FrameMessage("a") + FrameMessage("b"), 16384, true);
    c.Add("\x0b" + h.Take());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  // Comes first because the code under test logs its calls, and the steps below run that code.
  fuzz::SilenceLogs();
  // The steps write to separate target directories and can run in any order. A failed check aborts
  // the process, leaving the seeds written before it in place.
  const std::filesystem::path root = argv[1];
  Codec(root);
  APIClient(root);
  Provider(root);
  Protocol4(root);
  Protocol5(root);
  return 0;
}
