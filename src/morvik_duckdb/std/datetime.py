from ..dsl.relationship import FunctionCallExpression


def date(year, month, day):
    """Returns an ISO 8601 formatted date string."""
    return format(year, "04d") + "-" + format(month, "02d") + "-" + format(day, "02d")


def datetime(year, month, day, hour=0, minute=0, second=0, tz="UTC"):
    """Returns an ISO 8601 formatted datetime string."""
    suffix = "Z" if tz == "UTC" else tz
    parts = [
        format(year, "04d"), format(month, "02d"), format(day, "02d"),
        format(hour, "02d"), format(minute, "02d"), format(second, "02d"), format(suffix, ""),
    ]
    return parts[0] + "-" + parts[1] + "-" + parts[2] + "T" + parts[3] + ":" + parts[4] + ":" + parts[5] + parts[6]


def year(val):
    """Extracts the year component of a date/timestamp value."""
    return FunctionCallExpression("year", [val])


def month(val):
    """Extracts the month component of a date/timestamp value."""
    return FunctionCallExpression("month", [val])


def day(val):
    """Extracts the day-of-month component of a date/timestamp value."""
    return FunctionCallExpression("day", [val])


def days(n):
    """An interval of n days."""
    return FunctionCallExpression("days", [n])


def hours(n):
    """An interval of n hours."""
    return FunctionCallExpression("hours", [n])


def minutes(n):
    """An interval of n minutes."""
    return FunctionCallExpression("minutes", [n])


def seconds(n):
    """An interval of n seconds."""
    return FunctionCallExpression("seconds", [n])


def milliseconds(n):
    """An interval of n milliseconds."""
    return FunctionCallExpression("milliseconds", [n])


def microseconds(n):
    """An interval of n microseconds."""
    return FunctionCallExpression("microseconds", [n])


def weeks(n):
    """An interval of n weeks."""
    return FunctionCallExpression("weeks", [n])


def months(n):
    """An interval of n months."""
    return FunctionCallExpression("months", [n])


def years(n):
    """An interval of n years."""
    return FunctionCallExpression("years", [n])


def now():
    """Returns the current timestamp (at start of current transaction)."""
    return FunctionCallExpression("now", [])


def current_date():
    """Returns the current date (at start of current transaction)."""
    return FunctionCallExpression("current_date", [])


def current_time():
    """Returns the current time (at start of current transaction)."""
    return FunctionCallExpression("current_time", [])


def date_trunc(part, field):
    """Truncates the date/timestamp field to the specified precision part (e.g. 'month', 'year')."""
    return FunctionCallExpression("date_trunc", [part, field])


def date_diff(part, start, end):
    """Computes the difference between start and end date/timestamps in the specified unit part (e.g. 'day')."""
    return FunctionCallExpression("date_diff", [part, start, end])


def age(timestamp1, timestamp2=None):
    """Computes the difference between two timestamps as an interval. If timestamp2 is omitted, current time is used."""
    if timestamp2 is None:
        return FunctionCallExpression("age", [timestamp1])
    return FunctionCallExpression("age", [timestamp1, timestamp2])


def epoch(timestamp):
    """Converts a timestamp value to its Unix epoch representation in seconds."""
    return FunctionCallExpression("epoch", [timestamp])


def strftime(timestamp_expr, format_expr):
    """Formats a timestamp value as a string using the specified format template."""
    return FunctionCallExpression("strftime", [timestamp_expr, format_expr])


def strptime(string_expr, format_expr):
    """Parses a date/timestamp from string using the specified format template."""
    return FunctionCallExpression("strptime", [string_expr, format_expr])
