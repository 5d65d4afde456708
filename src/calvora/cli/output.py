"""What every command does with its rows: prints them in the chosen format,
draws and writes what was asked for, and works out the exit status."""

import sys

from calvora import report

# Exit statuses.
OK, FAILED, USAGE, BELOW_THRESHOLD, INTERRUPTED = 0, 1, 2, 3, 130


def show_rows(rows, arguments, note, compared, graph_order=False, samples=None, ranked_by="snr_var"):
    """Prints the rows (and draws and writes them); returns the exit status.
    Rows that could not be compared are named on stderr too. --top keeps
    the worst rows by `ranked_by`."""
    for row in rows:
        if "error" in row:
            note(f"{report.row_name(row)}: {row['error']}")
    shown = report.worst_rows(rows, arguments.top, ranked_by) if arguments.top else rows
    if arguments.format == "table":  # its last line names the worst local point of all rows, not only those shown
        report.write_table(shown, sys.stdout, among=rows)
    else:
        report.WRITERS[arguments.format](shown, sys.stdout)
    sys.stdout.flush()
    if arguments.plot:
        report.plot(shown, arguments.plot, graph_order=graph_order and not arguments.top)
    if arguments.html:
        # A pair's rows have no name of their own: the page names them after the file compared.
        named = [row if "layer" in row or "tensor" in row else dict(row, layer=compared[-1]) for row in rows]
        report.write_html(named, arguments.html, compared=compared, command=arguments.command_line,
                          samples=samples, fail_below=arguments.fail_below)
    if report.has_errors(rows):
        return FAILED
    if arguments.fail_below is not None and any(report.below(row["snr_var"], arguments.fail_below) for row in rows):
        return BELOW_THRESHOLD
    return OK
