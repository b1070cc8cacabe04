# Summarises the "value" column of its container's "measurements.csv" into
# "summary.csv", and raises a flag on the table: a warning when a value is
# negative, a note otherwise. A container without the table is left alone.
library(jsonlite)

# The folder above the script that holds the project's ".zarp" folder.
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
project <- dirname(normalizePath(script))
while (!file.exists(file.path(project, ".zarp", "project.json"))) {
  if (dirname(project) == project) stop("not inside a project: ", script)
  project <- dirname(project)
}
data_root <- fromJSON(file.path(project, ".zarp", "project.json"))$data_root
# A graph path below the data folder: "/" is the data folder itself.
container <- file.path(project, data_root, sub("^/+", "", Sys.getenv("ZARP_CONTAINER_ID")))

table <- file.path(container, "measurements.csv")
if (!file.exists(table)) quit(status = 0)
values <- read.csv(table)$value
rows <- length(values)
average <- if (rows > 0) mean(values) else 0
negative <- sum(values < 0)
write.csv(data.frame(rows = rows, mean = sprintf("%g", average)),
          file.path(container, "summary.csv"), row.names = FALSE, quote = FALSE)

hex <- function(n) paste(sample(c(0:9, letters[1:6]), n, replace = TRUE), collapse = "")
flag <- list(
  id = paste(hex(8), hex(4), paste0("4", hex(3)), paste0(sample(c("8", "9", "a", "b"), 1), hex(3)), hex(12),
             sep = "-"),
  severity = if (negative > 0) "Warning" else "Info",
  message = sprintf("%d rows, mean %g, %d negative", rows, average, negative),
  source = list(script = Sys.getenv("ZARP_ANALYSIS_ID")))
# Keep the flags of other analyses: read the file, add, write it whole.
flags_file <- file.path(container, ".zarp", "flags.json")
flags <- if (file.exists(flags_file)) fromJSON(flags_file, simplifyVector = FALSE) else list()
flags[["measurements.csv"]] <- c(flags[["measurements.csv"]], list(flag))
temporary <- file.path(container, ".zarp", paste0(".~zarptmp.", Sys.getpid()))
writeLines(toJSON(flags, auto_unbox = TRUE, pretty = TRUE, digits = NA), temporary)
invisible(file.rename(temporary, flags_file))
cat(sprintf("summarised %d rows\n", rows))
