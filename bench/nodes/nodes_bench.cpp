// Subscription parsing and outbound building at subscription scale (10,000 items), each next
// to a baseline measured in the same run: splitting the same text into lines, and libfyaml's
// parser producing the same document's events with nothing built from them.
#include "app/nodes/clash_proxies.h"
#include "app/nodes/core_outbounds.h"
#include "app/nodes/share_links.h"

#include <benchmark/benchmark.h>
#include <libfyaml.h>

#include <QByteArray>
#include <QStringList>

namespace {

// Number of entries in each generated text, the node count the parsers must return, and the factor
// behind items per second.
constexpr int kItems = 10000;

std::string b64(const std::string& s)
{
    return QByteArray::fromStdString(s).toBase64().toStdString();
}

// Cycles through six link forms, so the parser meets a mix and not one repeated shape. With 10,000
// lines the first four forms appear 1,667 times and the last two 1,666 times. The text is built
// once and then shared.
const QString& linkText()
{
    static const QString text = [] {
        QStringList lines;
        for (int i = 0; i < kItems; ++i) {
            const QString n = QString::number(i);
            switch (i % 6) {
            case 0:
                // The single arg call replaces only the lowest-numbered marker, %1, everywhere it
                // occurs. The %2 in %2Fws and the %20 also look like markers to QString, so a
                // second chained arg call would corrupt the path.
                lines << QStringLiteral(
                    "vless://id-%1@h%1.example:443?type=ws&security=tls&sni=s.example&path=%2Fws&host=cdn.example#Node%20%1")
                             .arg(n);
                break;
            case 1:
                lines << QStringLiteral("trojan://pw%1@t%1.example:443?sni=t.example&type=grpc&serviceName=svc#T%1").arg(n);
                break;
            case 2:
                lines << QStringLiteral("ss://%1@s%2.example:8388#SS%2")
                             .arg(QString::fromStdString(b64("aes-128-gcm:pw" + std::to_string(i))), n);
                break;
            case 3:
                lines << QStringLiteral("hy2://pw%1@y%1.example:443?sni=y.example&obfs=salamander&obfs-password=x#H%1").arg(n);
                break;
            case 4:
                lines << QStringLiteral("vmess://")
                        + QString::fromStdString(
                            b64(R"({"v":"2","ps":"V)" + std::to_string(i) + R"(","add":"v.example","port":"443","id":"u)"
                                + std::to_string(i) + R"(","aid":0,"net":"ws","path":"/v","tls":"tls"})"));
                break;
            default:
                lines << QStringLiteral("vless://id-%1@r%1.example:443?security=reality&pbk=PK&sid=ab&fp=chrome&flow=xtls-rprx-vision#R%1")
                             .arg(n);
                break;
            }
        }
        // Joined without a trailing newline, so splitting the text gives exactly kItems lines with
        // no empty one at the end.
        return lines.join(QLatin1Char('\n'));
    }();
    return text;
}

// Four proxy kinds in turn, 2,500 of each, below two unrelated top-level keys. Three kinds are
// written as one-line flow mappings and one as an indented block, so both YAML styles are read.
const QString& clashText()
{
    static const QString text = [] {
        QString yaml = QStringLiteral("port: 7890\nmode: rule\nproxies:\n");
        for (int i = 0; i < kItems; ++i) {
            const QString n = QString::number(i);
            switch (i % 4) {
            case 0:
                yaml += QStringLiteral(
                    "  - {name: \"SS %1\", type: ss, server: s%1.example, port: 8388, cipher: aes-128-gcm, password: pw%1, udp: true}\n")
                            .arg(n);
                break;
            case 1:
                // Indentation carries the structure here: the four spaces line each key up with
                // the name after the dash, and the deeper levels put path and headers under
                // ws-opts, and Host under headers.
                yaml += QStringLiteral(
                    "  - name: VM %1\n    type: vmess\n    server: v%1.example\n    port: 443\n    uuid: u-%1\n    alterId: 0\n"
                    "    cipher: auto\n    tls: true\n    network: ws\n    ws-opts:\n      path: /ws\n      headers:\n        Host: "
                    "cdn.example\n")
                            .arg(n);
                break;
            case 2:
                yaml += QStringLiteral("  - {name: T%1, type: trojan, server: t%1.example, port: 443, password: p%1, sni: t.example, "
                                       "skip-cert-verify: false}\n")
                            .arg(n);
                break;
            default:
                yaml += QStringLiteral(
                    "  - {name: L%1, type: vless, server: l%1.example, port: 443, uuid: id-%1, network: tcp, flow: xtls-rprx-vision, "
                    "reality-opts: {public-key: PK, short-id: ab}, client-fingerprint: chrome}\n")
                            .arg(n);
                break;
            }
        }
        return yaml;
    }();
    return text;
}

// Trimming each line and summing the lengths makes the loop touch every line and gives a result
// the compiler cannot discard.
void BM_SplitLinesBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        const QStringList lines = linkText().split(QLatin1Char('\n'));
        qsizetype total = 0;
        for (const auto& line : lines)
            total += line.trimmed().size();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_ParseShareLinks(benchmark::State& state)
{
    for (auto _ : state) {
        const auto nodes = parseShareLinks(linkText());
        // A wrong count marks the benchmark as failed, so a parser that drops links cannot pass
        // for a fast one.
        if (nodes.size() != kItems)
            state.SkipWithError("wrong node count");
        benchmark::DoNotOptimize(nodes.size());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// libfyaml's parser alone, its events discarded: the floor under the reader built on it.
void BM_LibfyamlEventsBaseline(benchmark::State& state)
{
    // Converted to UTF-8 before timing starts, because libfyaml reads bytes. The string must stay
    // alive and unchanged while a parser reads from it.
    const std::string text = clashText().toStdString();
    for (auto _ : state) {
        fy_parse_cfg config {};
        config.flags = FYPCF_QUIET;
        fy_parser* parser = fy_parser_create(&config);
        fy_parser_set_string(parser, text.data(), text.size());
        size_t events = 0;
        // A null event ends the loop, at the end of the stream or on a parse error. Each event is
        // returned to its parser before that parser is destroyed.
        while (fy_event* event = fy_parser_parse(parser)) {
            ++events;
            fy_parser_event_free(parser, event);
        }
        fy_parser_destroy(parser);
        benchmark::DoNotOptimize(events);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_ParseClashDocument(benchmark::State& state)
{
    for (auto _ : state) {
        // Takes the QString itself, so any conversion the reader needs is timed here, unlike in
        // the baseline.
        const auto nodes = parseClashProxies(clashText());
        if (nodes.size() != kItems)
            state.SkipWithError("wrong node count");
        benchmark::DoNotOptimize(nodes.size());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// Parsing happens once, before the loop, so only building and serialising are timed. Each node
// gets its own outbound list and its own text; the sizes are summed to keep the work from being
// optimised away.
void BM_BuildCoreOutbounds(benchmark::State& state)
{
    const auto nodes = parseShareLinks(linkText());
    for (auto _ : state) {
        size_t bytes = 0;
        for (const auto& node : nodes)
            bytes += compactJsonStd(buildCoreOutbounds(node)).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_SplitLinesBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseShareLinks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibfyamlEventsBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseClashDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildCoreOutbounds)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
