same bytes
