"""The benchmark suite's modules: servers and their configurations (servers), loads and
measurements (loads, procfs), what their outputs say (parsers), statistics (stats), the
targets (targets), the cases that tie them together (cases) and the report (report)."""
