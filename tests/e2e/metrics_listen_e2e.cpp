// METRICS_LISTEN: a service's metrics served over HTTP, scraped by a real
// Prometheus server (Debian's prometheus, started here on a loopback port
// with a scrape job for the service) and checked by promtool: the series
// are the metrics file's, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "e2e_support.h"
#include "support/network_servers.h"
#include "support/rom_codes.h"
#include "support/server_process.h"

namespace {

using namespace quillmar::test;

// The response of GET `path`: the status line's code and the body.
struct HttpResponse {
  // Stays 0 when the connection fails or the reply has no complete head, so a polling caller sees
  // "not yet" instead of an error.
  int code = 0;
  std::string head, body;
};

// Sends one blocking request to the loopback address and collects bytes until the peer closes the
// connection. A failed connect or short write leaves `text` empty, which gives the default
// response.
HttpResponse http_get(int port, const std::string& path) {
  HttpResponse response;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // HTTP/1.0 has neither chunked bodies nor, unless asked for, a kept connection. The end of the
    // stream therefore ends the body, and its bytes can be compared with a file as they are.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t got;
      while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos || text.size() < 12) return response;
  // In "HTTP/1.0 200 OK" the version and its blank take indexes 0 to 8, so the code is the three
  // characters from 9. That is why fewer than 12 characters are turned away above.
  response.code = std::stoi(text.substr(9, 3));
  response.head = text.substr(0, end);
  response.body = text.substr(end + 4);
  return response;
}

// The output and exit status of a shell command.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  // Standard error joins the pipe, so what promtool complains of shows up in the failure message.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  const int status = pclose(pipe);
  // A wait status is not the exit code itself: exit code 1 arrives as 256 on Linux. A command
  // ended by a signal has no exit code and gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(MetricsListen, ScrapedByPrometheusTheSeriesOfTheFile) {
  const std::string prometheus = find_program("prometheus");
  const std::string promtool = find_program("promtool");
  QUILLMAR_NEEDS(!prometheus.empty() && !promtool.empty(), "prometheus not installed (apt-get install prometheus)");
  // Picked before the service starts, because the number has to be written into its configuration.
  const int port = free_port();
  const Rom first = rom_of({0x28, 0xA2, 0xD9, 0x84, 0x00, 0x00, 0x02});
  const Rom second = rom_of({0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00});
  // METRICS and METRICS_LISTEN are both set, so that the file and the served text can be compared.
  // Only the first sensor has a NAME line, which the check for the name label relies on.
  Folder folder({{"test.bus", "device 28 A2 D9 84 00 00 02\ntemperature 23.5625\ndevice 10 5A 3C 21 07 00 00\n"
                              "temperature 21.1875\n"},
                 {"quillmar.cfg", "TTY 1\nSERVICE 1\nMETRICS metrics.prom\nMETRICS_LISTEN " + std::to_string(port) +
                                      "\nNAME " + "28A2D984000002EA Attic\n" + sensor_lines({first, second})}});
  // The bus must run before the service, which gets the terminal's name through QUILLMAR_COM1.
  ServerProcess bus(binary_path("quillmar-bus"), folder.path() + "/test.bus", folder.path() + "/bus.err");
  ASSERT_FALSE(bus.terminal().empty());
  ChildProcess service;
  service.start({QUILLMAR_BINARY, "-a", "-d2"}, folder.path() + "/service.txt", folder.path(),
                {{"QUILLMAR_COM1", bus.terminal()}});
  ASSERT_TRUE(wait_until([&] { return folder.read("metrics.prom").has_value() && port_answers(port); },
                         std::chrono::seconds(20)))
      << folder.read("service.txt").value_or("");

  // The body is the file's text, in Prometheus's text format.
  HttpResponse scrape;
  // The service goes on sampling, so the file may change between the request and the read; a
  // mismatch is tried again. `scrape` is captured by reference and keeps the last response for the
  // checks below.
  ASSERT_TRUE(wait_until([&] {
    scrape = http_get(port, "/metrics");
    return scrape.code == 200 && scrape.body == folder.read("metrics.prom").value_or("");
  })) << scrape.head << "\n" << scrape.body;
  EXPECT_NE(scrape.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << scrape.head;
  // The bus file's 23.5625 is served with two decimals, as 23.56. The leading comma requires
  // another label before `rom`.
  EXPECT_NE(scrape.body.find(",rom=\"28A2D984000002EA\",name=\"Attic\"} 23.56"),
            std::string::npos)
      << scrape.body;
  EXPECT_EQ(http_get(port, "/").code, 404);
  folder.write("scrape.txt", scrape.body);
  const auto [check_status, check_out] = shell("'" + promtool + "' check metrics < '" + folder.path() + "/scrape.txt'");
  EXPECT_EQ(check_status, 0) << check_out;

  // A real Prometheus with a scrape job for the service.
  const int prometheus_port = free_port();
  // With no metrics_path, Prometheus asks for /metrics. The interval of 1 s replaces its default
  // of a minute, which would outlast the wait for the series below.
  folder.write("prometheus.yml", "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: quillmar\n"
                                 "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n");
  const auto [config_status, config_out] =
      shell("'" + promtool + "' check config '" + folder.path() + "/prometheus.yml'");
  EXPECT_EQ(config_status, 0) << config_out;
  ChildProcess server({prometheus, "--config.file=" + folder.path() + "/prometheus.yml",
                       "--storage.tsdb.path=" + folder.path() + "/data",
                       "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                      folder.path() + "/prometheus.txt");
  std::string result;
  ASSERT_TRUE(wait_until(
      [&] {
        // Until Prometheus listens and has stored a scrape, the body is empty or lacks the ROM
        // codes, and the query is repeated.
        result = http_get(prometheus_port, "/api/v1/query?query=quillmar_temperature_celsius").body;
        return result.find("\"rom\":\"105A3C210700003A\"") != std::string::npos &&
               result.find("\"rom\":\"28A2D984000002EA\"") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << result << folder.read("prometheus.txt").value_or("");
  // The query API gives a sample as [time,"value"], so the quotes and the bracket pin the whole
  // value: 21.1875 must come out as exactly 21.19.
  EXPECT_NE(result.find("\"21.19\"]"), std::string::npos) << result;
  EXPECT_NE(result.find("\"23.56\"]"), std::string::npos) << result;
  EXPECT_NE(result.find("\"job\":\"quillmar\""), std::string::npos) << result;
  // Prometheus records `up` as 1 for a target whose last scrape succeeded; this configuration has
  // a single target.
  const std::string up = http_get(prometheus_port, "/api/v1/query?query=up").body;
  EXPECT_NE(up.find("\"1\"]"), std::string::npos) << up;
}

TEST(MetricsListen, ARunThatIsNoServiceSaysOnceThatTheLineIsIgnored) {
  Invocation call;
  call.args = {"-a"};
  call.env = {{"QUILLMAR_COM1", "sim:test.bus"}};
  const quillmar::test::Run run = quillmar::test::run(
      call, {{"test.bus", "device 10 5A 3C 21 07 00 00\n"},
             {"quillmar.cfg", "TTY 1\nMETRICS_LISTEN 19434\n" +
                                  sensor_lines({rom_of({0x10, 0x5A, 0x3C, 0x21, 0x07, 0x00, 0x00})})}});
  EXPECT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.out, "Quillmar v1.1\n\nSensor 0 C: 25.00 F: 77.00\n");
  // Comparing the whole of standard error also proves that the message comes once and alone, while
  // the status of 0 shows that the ignored line is no failure.
  EXPECT_EQ(run.err,
            "quillmar: METRICS_LISTEN in quillmar.cfg is ignored: only a service (SERVICE 1) serves its metrics\n");
}

TEST(MetricsListen, TheLineIsKeptAsWrittenAndAWrongOneRefused) {
  for (const auto& [line, kept] : std::vector<std::pair<std::string, std::string>>{
           {"METRICS_LISTEN 19500", "METRICS_LISTEN 19500"},
           {"METRICS_LISTEN 192.168.1.5", "METRICS_LISTEN 192.168.1.5"},
           {"OWSERVER [::1]:4304", "OWSERVER [::1]:4304"}}) {
    Invocation call;
    call.args = {"-i"};
    call.env = {{"QUILLMAR_COM1", "sim:test.bus"}};
    const quillmar::test::Run run =
        quillmar::test::run(call, {{"test.bus", "device 10 5A 3C 21 07 00 00\n"}, {"quillmar.cfg", "TTY 1\n" + line + "\n"}});
    // The newline after `kept` makes an addition at the end of the line fail the test, such as a
    // port filled in after 192.168.1.5.
    EXPECT_NE(run.file("quillmar.cfg").value_or("").find(kept + "\n"), std::string::npos) << line << "\n"
                                                                                          << *run.file("quillmar.cfg");
  }
  for (const std::string line : {"METRICS_LISTEN localhost:19434", "OWSERVER 4304 extra", "OWSERVER 0.0.0.0"}) {
    Invocation call;
    call.args = {"-a"};
    call.env = {{"QUILLMAR_COM1", "sim:test.bus"}};
    const quillmar::test::Run run =
        quillmar::test::run(call, {{"test.bus", "device 10 5A 3C 21 07 00 00\n"}, {"quillmar.cfg", "TTY 1\n" + line + "\n"}});
    EXPECT_NE(run.err.find("quillmar.cfg line 2"), std::string::npos) << line << "\n" << run.err;
  }
}

}  // namespace
