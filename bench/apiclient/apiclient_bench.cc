// API client benchmarks: the form of a full Test, and reading a realistic
// detail reply into a Test beside a bare nlohmann::json::parse of the same
// bytes. After the runs it prints the ratio of the two (medians when run with
// --benchmark_repetitions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "apiclient/responses.h"
#include "apiclient/tests.h"

namespace {

using apiclient::Test;

// Nearly every field gets a value, and several hold spaces, quotes, '&' or '=', which a
// URL-encoded form has to escape, so the encoding run pays for escaping as well as plain copying.
Test fullTest() {
  Test t;
  t.TestID = 123456;
  t.Paused = true;
  t.WebsiteName = "Shop front (EU), checkout flow";
  t.CustomHeader = R"({"X-Probe":"statuscake","Accept-Language":"en-GB"})";
  t.UserAgent = "Mozilla/5.0 (uptime probe)";
  t.WebsiteURL = "https://shop.example.com/checkout?step=1&lang=en";
  t.Port = 443;
  t.ContactGroup = {"10231", "10232", "20917"};
  t.NodeLocations = {"EU1", "EU2", "UK1", "US3"};
  t.Timeout = 30;
  t.PingURL = "https://ping.example.com/hook";
  t.Confirmation = 2;
  t.CheckRate = 300;
  t.BasicUser = "probe";
  t.BasicPass = "s3cr3t value";
  t.Public = 1;
  t.LogoImage = "https://cdn.example.com/logo.png";
  t.Branding = 1;
  t.WebsiteHost = "Example Hosting Ltd";
  t.Virus = 1;
  t.FindString = "Add to basket";
  t.DoNotFind = false;
  t.TestType = "HTTP";
  t.RealBrowser = 0;
  t.TriggerRate = 5;
  t.TestTags = {"prod", "shop", "eu"};
  t.StatusCodes = "200,201,204,301,302";
  t.UseJar = 1;
  t.PostRaw = "a=1&b=two words";
  t.FinalEndpoint = "https://shop.example.com/done";
  t.EnableSSLAlert = true;
  t.FollowRedirect = true;
  return t;
}

// Built on the first call and kept for the life of the program, so callers may hold the reference.
// Both parsing benchmarks read this one string, and main takes its length for the printed summary.
const std::string& detailReply() {
  // The pieces are joined into one literal at compile time. The delimiter j is needed because the
  // text itself contains )" after "uptime probe", which would end a plain raw string. The
  // backslashes stay in the bytes, so a parser has to undo escapes such as \/ and \".
  static const std::string body = R"j({"Method":"GET","TestID":123456,"TestType":"HTTP",)j"
      R"j("Paused":false,"WebsiteName":"Shop front (EU), checkout flow",)j"
      R"j("URI":"https:\/\/shop.example.com\/checkout?step=1&lang=en","ContactID":0,)j"
      R"j("ContactGroups":[{"ID":10231,"Name":"On call","Email":"oncall@example.com"},)j"
      R"j({"ID":10232,"Name":"Web team","Email":"web@example.com"},)j"
      R"j({"ID":20917,"Name":"Managers","Email":"managers@example.com"}],)j"
      R"j("Status":"Up","Uptime":99.98,)j"
      R"j("CustomHeader":"{\"X-Probe\":\"statuscake\",\"Accept-Language\":\"en-GB\"}",)j"
      R"j("UserAgent":"Mozilla\/5.0 (uptime probe)","CheckRate":300,"Timeout":30,)j"
      R"j("LogoImage":"https:\/\/cdn.example.com\/logo.png","Confirmation":"2",)j"
      R"j("WebsiteHost":"Example Hosting Ltd","NodeLocations":["EU1","EU2","UK1","US3"],)j"
      R"j("FindString":"Add to basket","DoNotFind":false,"LastTested":"2024-05-01 12:34:56",)j"
      R"j("NextLocation":"EU2","Port":443,"Processing":false,"ProcessingState":"Pretest",)j"
      R"j("ProcessingOn":"node17.example.net","DownTimes":"3","Sensitive":false,)j"
      R"j("TriggerRate":"5","UseJar":1,"PostRaw":"","FinalEndpoint":"",)j"
      R"j("EnableSSLWarning":true,"FollowRedirect":true,)j"
      R"j("StatusCodes":["200","201","204","301","302","303","307","308"]})j";
  return body;
}

void BM_ToURLValuesEncode(benchmark::State& state) {
  // Made before the loop, so only the conversion to form values and their encoding are timed.
  const Test t = fullTest();
  for (auto _ : state) {
    std::string body = apiclient::ToURLValues(t).Encode();
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_ToURLValuesEncode);

// Times two steps together: reading the bytes into a detailResponse, then turning that into a
// Test. Destroying both objects falls inside the iteration too, as destroying the json value does
// in BM_NlohmannParse.
void BM_DecodeDetailIntoTest(benchmark::State& state) {
  const std::string& body = detailReply();
  for (auto _ : state) {
    // A fresh object for each pass, because the previous one was given away by the move into
    // test().
    apiclient::detailResponse d;
    base::Status s = apiclient::readDetailResponse(body, &d);
    if (!s.ok()) state.SkipWithError(s.error().message().c_str());
    Test t = apiclient::test(std::move(d));
    benchmark::DoNotOptimize(t);
  }
  // Total bytes over all iterations. BM_NlohmannParse counts the same way over the same string, so
  // the two byte rates can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeDetailIntoTest);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& body = detailReply();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_NlohmannParse);

// Prints as usual and keeps each benchmark's real time per iteration (the
// median aggregate when there is one).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // With repetitions, single_ is overwritten by each one and ends with the last, while median_ is
  // filled from the aggregate. Other aggregates, such as mean and stddev, match neither branch and
  // are only printed.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // The bare function name, without suffixes such as the repetition count, so main can look
      // results up by the name of the function.
      std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        median_[name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Iteration && !median_.count(name)) {
        single_[name] = r.GetAdjustedRealTime();
      }
    }
  }
  // Prefers the median over a single run and gives 0 for a name that was not reported, for example
  // one left out by --benchmark_filter.
  double time(const std::string& name) const {
    if (auto it = median_.find(name); it != median_.end()) return it->second;
    if (auto it = single_.find(name); it != single_.end()) return it->second;
    return 0;
  }
  bool hasMedians() const { return !median_.empty(); }

 private:
  std::map<std::string, double> median_;
  std::map<std::string, double> single_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes the flags it knows out of argv, so whatever is left is a mistake and ends the
  // program before any run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double decode = reporter.time("BM_DecodeDetailIntoTest");
  double parse = reporter.time("BM_NlohmannParse");
  // Both times must be present, which also rules out a division by zero. For example, 6000 ns
  // against 4000 ns prints 1.50.
  if (decode > 0 && parse > 0) {
    std::printf("\ndetail reply of %zu bytes: decode into Test / nlohmann::json::parse = %.2f (%s)\n",
                detailReply().size(), decode / parse,
                reporter.hasMedians() ? "medians" : "single runs");
  }
  benchmark::Shutdown();
  return 0;
}
