#include "fleet_schema.h"

namespace fleet {

const std::vector<std::string>& schema_steps() {
  // Versions are only ever added: a database made by an older sink is brought forward, never
  // rebuilt. "received" is when the sink wrote the row, for the lag of the pipeline.
  static const std::vector<std::string> steps = {
      R"sql(
CREATE TABLE reports (
  board    text        NOT NULL,
  seq      bigint      NOT NULL CHECK (seq > 0),
  time     timestamptz NOT NULL,
  fps      integer     NOT NULL,
  current  integer     NOT NULL,
  count    integer     NOT NULL,
  total    bigint      NOT NULL,
  received timestamptz NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (board, seq)
);
CREATE INDEX reports_time ON reports (time);
CREATE VIEW crossings_per_hour AS
  SELECT board, date_trunc('hour', time AT TIME ZONE 'UTC') AS hour_utc,
         sum(count)::bigint AS crossings, count(*) AS reports
    FROM reports GROUP BY board, hour_utc;
CREATE VIEW board_last_report AS
  SELECT DISTINCT ON (board) board, seq, time, total, now() - time AS silence
    FROM reports ORDER BY board, seq DESC;
CREATE VIEW report_gaps AS
  SELECT board, previous + 1 AS first_missing, seq - 1 AS last_missing,
         seq - previous - 1 AS missing
    FROM (SELECT board, seq, lag(seq, 1, 0::bigint) OVER (PARTITION BY board ORDER BY seq)
                 AS previous
            FROM reports) AS ordered
   WHERE seq > previous + 1;
)sql",
  };
  return steps;
}

}  // namespace fleet
