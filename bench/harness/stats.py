"""The statistics: every run's value kept per placement, case, metric and server; medians
over the runs; ratios taken run by run (servers alternate, so a run's servers saw the same
machine) and then their median; whether a target is met."""

import statistics

HIGHER, LOWER = "higher", "lower"


class Results:
    def __init__(self):
        # data[placement][case][metric][server] = [value per run, None where it failed]
        self.data = {}

    def add(self, placement, case, metric, server, value):
        (self.data.setdefault(placement, {}).setdefault(case, {}).setdefault(metric, {})
         .setdefault(server, []).append(value))

    def runs(self, placement, case, metric):
        return self.data.get(placement, {}).get(case, {}).get(metric, {})

    def medians(self, placement, case, metric):
        """Each server's median over the runs that gave a value."""
        data = self.runs(placement, case, metric)
        return {server: statistics.median(vals)
                for server, vals in ((s, [v for v in vs if v is not None]) for s, vs in data.items()) if vals}

    def ratio(self, placement, case, metric, better, ours_name, peers):
        """The median of ours_name's run-by-run ratio to the better of `peers` in that run."""
        return run_by_run_ratio(self.runs(placement, case, metric), better, ours_name, peers)


def run_by_run_ratio(data, better, ours_name, peers):
    """data: server -> [value per run]. The median over the runs of ours : the better of the
    peers in the same run; runs where either side has no value are left out."""
    pick = max if better == HIGHER else min
    rs = []
    for i, ours in enumerate(data.get(ours_name, [])):
        theirs = [data[p][i] for p in peers
                  if p in data and i < len(data[p]) and data[p][i] is not None]
        if ours is not None and theirs and pick(theirs):
            rs.append(ours / pick(theirs))
    return statistics.median(rs) if rs else None


def meets(got, op, value):
    return got >= value if op == ">=" else got <= value


def median_or_none(values):
    vals = [v for v in values if v is not None]
    return statistics.median(vals) if vals else None
