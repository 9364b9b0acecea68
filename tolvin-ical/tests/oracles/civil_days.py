# For every month of the years 1 to 9999: year, month, the ordinal of its
# first day counted from 1970-01-01, and its length, one month a line.
import datetime
import sys

epoch = datetime.date(1970, 1, 1).toordinal()
out = []
for y in range(1, 10000):
    for m in range(1, 13):
        first = datetime.date(y, m, 1).toordinal()
        nxt = datetime.date(y + 1, 1, 1).toordinal() if m == 12 and y < 9999 else (
            datetime.date(y, m + 1, 1).toordinal() if m < 12 else datetime.date(9999, 12, 31).toordinal() + 1)
        out.append("%d %d %d %d" % (y, m, first - epoch, nxt - first))
sys.stdout.write("\n".join(out) + "\n")
