"""SQL at the bottom of the library: quoting, execution, and the session with its locks."""
