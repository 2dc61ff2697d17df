/* The frames of the bench, shared by the event server and the limit client:
 * the clock every helper stamps with, and a generator that makes frame
 * number seq of a run the same on both sides. The server writes the frame as
 * JSON; the limit client rebuilds it from its delivery id, so that it pays
 * nothing for JSON parsing (that part of the work is the agent's own).
 *
 * A frame looks like the alerts an on-call desk gets: a title with Chinese
 * text ending in "#seq" (the stand-in service stamps each Notify by it), a
 * three-line body of about 230 bytes, a level L0-L3 or none, a severity, for
 * 7 in 8 frames an ack URL, for most of those a snooze URL with its length,
 * and for 15 in 16 a link: about 620 bytes of JSON a frame. The frames belong
 * to BENCH_EVENTS events, so later frames of an event replace its
 * notification. */
#ifndef BENCH_FRAMES_H
#define BENCH_FRAMES_H

#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define BENCH_EVENTS 1000

/* Wall-clock nanoseconds: the driver's $EPOCHREALTIME is on this clock. */
static inline uint64_t now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

struct frame {
	unsigned event; /* 0 .. BENCH_EVENTS-1 */
	char delivery_id[48];
	char event_id[40];
	char title[192];
	char body[640];
	const char *level; /* "" when the frame has none */
	const char *severity;
	char ack_url[224];
	char snooze_url[224];
	long snooze_seconds;
	char url[160];
};

static const char *const bench_checks[] = {
	"CPU 使用率", "磁盘空间", "HTTP 5xx 比例", "复制延迟", "内存压力", "证书即将过期", "队列积压", "P99 延迟",
};
static const char *const bench_rules[] = {
	"cpu_high_5m",     "disk_free_low",   "http_5xx_ratio", "replication_lag",
	"memory_pressure", "tls_cert_expiry", "queue_backlog",  "latency_p99",
};
static const char *const bench_services[] = { "checkout", "payments", "search", "auth", "inventory", "notifications" };
static const char *const bench_levels[] = { "L0", "L1", "L2", "L3", "" };
static const char *const bench_severities[] = { "critical", "error", "warning", "info", "warning" };
static const long bench_snoozes[] = { 300, 900, 3600, 5400 };

static inline uint32_t bench_hash(uint64_t x)
{
	x ^= x >> 33;
	x *= 0xff51afd7ed558ccdu;
	x ^= x >> 33;
	x *= 0xc4ceb9fe1a85ec53u;
	x ^= x >> 33;
	return (uint32_t)x;
}

/* Frame seq of run `run`; its URLs start with `server` (no trailing '/'). */
static inline void frame_make(struct frame *f, const char *run, unsigned long seq, const char *server)
{
	uint32_t h = bench_hash(seq * 0x9e3779b97f4a7c15u + 17);
	unsigned ev = bench_hash(seq) % BENCH_EVENTS;
	unsigned check = ev % 8, service = ev % 6, host = ev % 97, percent = 80 + (h >> 7) % 20;

	memset(f, 0, sizeof *f);
	f->event = ev;
	f->level = bench_levels[h % 5];
	f->severity = bench_severities[(h >> 3) % 5];
	snprintf(f->delivery_id, sizeof f->delivery_id, "dlv-%s-%08lu", run, seq);
	snprintf(f->event_id, sizeof f->event_id, "evt-%08x-%04u", bench_hash(ev + 7), ev);
	snprintf(f->title, sizeof f->title, "[%s] %s-%03u %s %u%% #%lu", f->level[0] ? f->level : "P?",
		 bench_services[service], host, bench_checks[check], percent, seq);
	snprintf(f->body, sizeof f->body,
		 "主机 %s-%03u 的%s在过去 5 分钟内持续超过阈值（当前 %u%%，阈值 80%%）。\n"
		 "rule: %s  team: sre-oncall  region: cn-east-2\n"
		 "影响: %s 服务的部分请求变慢，请尽快处理。",
		 bench_services[service], host, bench_checks[check], percent, bench_rules[check],
		 bench_services[service]);
	if ((h >> 11) % 8 != 0) {
		snprintf(f->ack_url, sizeof f->ack_url, "%s/api/v1/events/%s/ack?sig=%08x%08x", server,
			 f->event_id, bench_hash(seq + 1), bench_hash(seq + 2));
		if ((h >> 14) % 7 != 0) {
			snprintf(f->snooze_url, sizeof f->snooze_url, "%s/api/v1/events/%s/snooze?sig=%08x%08x",
				 server, f->event_id, bench_hash(seq + 3), bench_hash(seq + 4));
			f->snooze_seconds = bench_snoozes[(h >> 17) % 4];
		}
	}
	if ((h >> 20) % 16 != 0)
		snprintf(f->url, sizeof f->url, "https://alerts.example.com/events/%s", f->event_id);
}

#endif
