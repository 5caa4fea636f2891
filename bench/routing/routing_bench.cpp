// The routing rules' hot paths at a million entries, each beside a baseline measured in the
// same run: decoding a 1,000,000-entry TWRB blob against copying its bytes and cutting them
// at the length prefixes; parsing a 1,000,000-line rule file against splitting it into lines;
// and the connect-time parse of a million rule lines.
#include "app/routing/rule_sets/rule_file_parser.h"
#include "app/routing/rules/rule_blob_codec.h"
#include "app/routing/rules/rule_line_parser.h"

#include <benchmark/benchmark.h>

#include <QByteArrayView>
#include <QStringList>

#include <cstring>
#include <vector>

namespace {

constexpr int kEntries = 1000000;

QString domainAt(int i)
{
    return QStringLiteral("domain:h%1.cdn-%2.example").arg(i).arg(i % 97);
}

const AirportRuleSnapshot& millionPack()
{
    static const AirportRuleSnapshot pack = [] {
        AirportRuleSnapshot s;
        s.version = QStringLiteral("bench");
        s.airportId = QStringLiteral("AIRPORT_3B71E9D04A62");
        s.fetchedAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        for (int i = 0; i < kEntries; ++i) {
            switch (i % 4) {
            case 0:
                s.directDomains << domainAt(i);
                break;
            case 1:
                s.proxyDomains << domainAt(i);
                break;
            case 2:
                s.blockDomains << domainAt(i);
                break;
            default:
                s.directIps << QStringLiteral("10.%1.%2.0/24").arg((i >> 8) & 255).arg(i & 255);
            }
        }
        return s;
    }();
    return pack;
}

const QByteArray& millionBlob()
{
    static const QByteArray blob = encodeRuleBlob(millionPack());
    return blob;
}

// 200,000 distinct rules among 800,000 comment and blank lines: the file parser's limits allow
// a million lines only this way (5 MiB, 200,000 rules).
const QString& millionLineFile()
{
    static const QString text = [] {
        QString t;
        t.reserve(3400000);
        for (int i = 0; i < kEntries; ++i) {
            if (i % 5 == 0)
                t += QStringLiteral("a%1.b\n").arg(i / 5);
            else
                t += (i % 5 == 1) ? QStringLiteral("#\n") : QStringLiteral("\n");
        }
        return t;
    }();
    return text;
}

const QStringList& millionRuleLines()
{
    static const QStringList lines = [] {
        QStringList l;
        l.reserve(kEntries);
        for (int i = 0; i < kEntries; ++i) {
            switch (i % 4) {
            case 0:
                l << QStringLiteral("h%1.example").arg(i);
                break;
            case 1:
                l << QStringLiteral("DOMAIN-SUFFIX,s%1.example,PROXY").arg(i);
                break;
            case 2:
                l << domainAt(i);
                break;
            default:
                l << QStringLiteral("IP-CIDR,10.%1.%2.0/24,DIRECT,no-resolve").arg((i >> 8) & 255).arg(i & 255);
            }
        }
        return l;
    }();
    return lines;
}

void BM_DecodeBlob(benchmark::State& state)
{
    const QByteArray& blob = millionBlob();
    for (auto _ : state) {
        AirportRuleSnapshot s = decodeRuleBlob(blob);
        benchmark::DoNotOptimize(s.directDomains.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * blob.size());
    state.counters["entries"] = kEntries;
}
BENCHMARK(BM_DecodeBlob)->Unit(benchmark::kMillisecond);

// The least any reader does: copy the bytes and cut one byte string per item.
void BM_BlobCopyAndSplit(benchmark::State& state)
{
    const QByteArray& blob = millionBlob();
    for (auto _ : state) {
        QByteArray copy(blob.size(), Qt::Uninitialized);
        std::memcpy(copy.data(), blob.constData(), size_t(blob.size()));
        const auto* p = reinterpret_cast<const unsigned char*>(copy.constData());
        qsizetype at = 4 + 1;
        at += 1 + p[at];
        at += 2 + (p[at] | (p[at + 1] << 8));
        at += 8;
        std::vector<QByteArray> items;
        items.reserve(kEntries);
        for (int list = 0; list < 4; ++list) {
            const quint32 count = quint32(p[at]) | (quint32(p[at + 1]) << 8) | (quint32(p[at + 2]) << 16) | (quint32(p[at + 3]) << 24);
            at += 4;
            for (quint32 i = 0; i < count; ++i) {
                const qsizetype len = p[at] | (p[at + 1] << 8);
                items.emplace_back(copy.constData() + at + 2, len);
                at += 2 + len;
            }
        }
        benchmark::DoNotOptimize(items.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * blob.size());
}
BENCHMARK(BM_BlobCopyAndSplit)->Unit(benchmark::kMillisecond);

void BM_EncodeBlob(benchmark::State& state)
{
    for (auto _ : state) {
        QByteArray blob = encodeRuleBlob(millionPack());
        benchmark::DoNotOptimize(blob.data());
    }
}
BENCHMARK(BM_EncodeBlob)->Unit(benchmark::kMillisecond);

void BM_ParseRuleFile(benchmark::State& state)
{
    const QString& text = millionLineFile();
    for (auto _ : state) {
        RuleFileParseResult r = parseRuleFile(text, RuleEntryAction::direct);
        benchmark::DoNotOptimize(r.entries.size());
    }
    state.counters["lines"] = kEntries;
}
BENCHMARK(BM_ParseRuleFile)->Unit(benchmark::kMillisecond);

void BM_SplitRuleFileLines(benchmark::State& state)
{
    const QString& text = millionLineFile();
    for (auto _ : state) {
        QStringList lines = text.split(QLatin1Char('\n'));
        benchmark::DoNotOptimize(lines.size());
    }
}
BENCHMARK(BM_SplitRuleFileLines)->Unit(benchmark::kMillisecond);

void BM_ParseRuleLines(benchmark::State& state)
{
    const QStringList& lines = millionRuleLines();
    for (auto _ : state) {
        RuleParseStats stats(QStringLiteral("bench"));
        ParsedRuleSet set = parseRuleLinesQuiet(lines, stats);
        benchmark::DoNotOptimize(set.domains.size());
    }
    state.counters["lines"] = kEntries;
}
BENCHMARK(BM_ParseRuleLines)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
