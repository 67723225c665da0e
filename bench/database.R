# Bias-reduced fits of tables in SQLite against biglm's bigglm() by maximum
# likelihood over the same table, and against glm() after reading the table
# into R:
# - 1e6 rows, three factors (200 combinations with the response): the fit
#   on the combinations, from one GROUP BY query (of the combinations'
#   codes, from a sample of rows);
# - 1e6 rows, five numeric covariates (logistic): the fit in chunks, one
#   pass over the table per iteration, R holding one chunk at a time.
# Run from the repository root with the package, DBI, RSQLite and the peers
# (Config/Needs/bench) installed:
#   Rscript bench/database.R
library(Brolvane)
library(bench)
library(DBI)
library(biglm)
source("bench/shapes.R")

file <- tempfile(fileext = ".sqlite")
con <- dbConnect(RSQLite::SQLite(), file)
n <- 1e6

# three factors
set.seed(7)
d <- data.frame(a = sample(sprintf("a%02d", 1:10), n, TRUE), b = sample(c("x", "y"), n, TRUE),
                c = sample(c("p", "q", "r", "s", "t"), n, TRUE))
d$y <- rbinom(n, 1, plogis(-2 + 0.1 * as.integer(factor(d$a)) + (d$b == "y") - 0.2 * (d$c == "t")))
dbWriteTable(con, "events", d)
rm(d)
f <- y ~ a + b + c
ours <- biasReducedDB(f, binomial, con, "events")
inMemory <- glm(f, binomial, dbReadTable(con, "events"), method = "biasReducedFit")
stopifnot(isTRUE(all.equal(coef(ours), coef(inMemory), tolerance = 1e-8)))
# bigglm as a user would call it on the same connection: its defaults (its
# own chunk size), and also with chunks of 1e5 rows, its faster setting here
m <- bench::mark(
  biasReducedDB = biasReducedDB(f, binomial, con, "events"),
  bigglm_ML = bigglm(f, data = con, family = binomial(), tablename = "events"),
  bigglm_ML_chunks_1e5 = bigglm(f, data = con, family = binomial(), tablename = "events",
                                chunksize = 1e5),
  read_then_glm = glm(f, binomial, dbReadTable(con, "events"), method = "biasReducedFit"),
  check = FALSE, min_iterations = 3, max_iterations = 3, time_unit = "ms", filter_gc = FALSE)
t <- setNames(as.numeric(m$median), c("biasReducedDB", "bigglm_ML", "bigglm_ML_chunks_1e5",
                                      "read_then_glm"))
res <- data.frame(method = names(t), median_ms = round(t), times_ours = round(t / t[1], 1),
                  mem_MB = round(as.numeric(m$mem_alloc) / 2^20, 1))
cat("Three factors, 1e6 rows\n")
printTable(res)
cat(sprintf("\n%d combinations sent for %.0f rows\n", ours$combinations, ours$rows))
# where the time goes: the queries the fit sends (a sample of rows, the
# GROUP BY of the combinations' codes), and the GROUP BY of the columns
# themselves, which it sent before, each under the fit's four sorter threads
used <- paste0("`", c("y", "a", "b", "c"), "`", collapse = ", ")
plain <- paste("SELECT", used, ", COUNT(*) FROM `events` GROUP BY", used)
invisible(dbExecute(con, "PRAGMA threads = 4"))
q <- bench::mark(sample = dbGetQuery(con, ours$sql[["sample"]]),
                 codes = dbGetQuery(con, ours$sql[["groups"]]),
                 columns = dbGetQuery(con, plain), check = FALSE, min_iterations = 5,
                 max_iterations = 5, time_unit = "ms", filter_gc = FALSE)
invisible(dbExecute(con, "PRAGMA threads = 0"))
q <- setNames(as.numeric(q$median), c("sample", "codes", "columns"))
cat(sprintf(paste("queries: the sample %.0f ms, the GROUP BY of the codes %.0f ms (%.2f of the",
                  "fit's time); the GROUP BY of the columns %.0f ms\n"), q[["sample"]],
            q[["codes"]], q[["codes"]] / t[["biasReducedDB"]], q[["columns"]]))
# alternate rounds, as for the five covariates below
rounds <- t(vapply(1:7, function(r) {
  one <- function(e) system.time(e)[["elapsed"]]
  b <- one(bigglm(f, data = con, family = binomial(), tablename = "events"))
  o <- one(biasReducedDB(f, binomial, con, "events"))
  b5 <- one(bigglm(f, data = con, family = binomial(), tablename = "events", chunksize = 1e5))
  c(default = b / o, chunks = b5 / o)
}, numeric(2)))
cat(sprintf("bigglm_ML / biasReducedDB in alternate rounds: median %.1f (%s)\n",
            median(rounds[, "default"]), paste(sprintf("%.1f", rounds[, "default"]),
                                                collapse = ", ")))
cat(sprintf("bigglm_ML_chunks_1e5 / biasReducedDB: median %.1f (%s)\n\n",
            median(rounds[, "chunks"]), paste(sprintf("%.1f", rounds[, "chunks"]),
                                               collapse = ", ")))

# five numeric covariates: the chunked path
set.seed(8)
X <- matrix(rnorm(n * 5), n, dimnames = list(NULL, paste0("x", 1:5)))
d <- data.frame(X, y = rbinom(n, 1, plogis(drop(-0.5 + X %*% c(0.5, -0.3, 0.2, 0.1, -0.4)))))
dbWriteTable(con, "numeric", d)
rm(d, X)
f <- y ~ x1 + x2 + x3 + x4 + x5
chunk <- 1e5
ours <- biasReducedDB(f, binomial, con, "numeric", chunksize = chunk)
inMemory <- glm(f, binomial, dbReadTable(con, "numeric"), method = "biasReducedFit")
stopifnot(ours$method == "chunks",
          isTRUE(all.equal(coef(ours), coef(inMemory), tolerance = 1e-8)),
          isTRUE(all.equal(AIC(ours), AIC(inMemory), tolerance = 1e-8)))
m <- bench::mark(
  biasReducedDB_chunks = biasReducedDB(f, binomial, con, "numeric", chunksize = chunk),
  bigglm_ML = bigglm(f, data = con, family = binomial(), tablename = "numeric",
                     chunksize = chunk),
  read_then_glm = glm(f, binomial, dbReadTable(con, "numeric"), method = "biasReducedFit"),
  read_then_glm_ML = glm(f, binomial, dbReadTable(con, "numeric")),
  check = FALSE, min_iterations = 3, max_iterations = 3, time_unit = "ms", filter_gc = FALSE)
t <- setNames(as.numeric(m$median), c("biasReducedDB_chunks", "bigglm_ML", "read_then_glm",
                                      "read_then_glm_ML"))
res <- data.frame(method = names(t), median_ms = round(t), times_ours = round(t / t[1], 2),
                  mem_MB = round(as.numeric(m$mem_alloc) / 2^20, 1))
cat("Five numeric covariates, 1e6 rows, chunks of", chunk, "rows\n")
printTable(res)
# the machine is shared: the two fits in alternate rounds, so that a burst
# of load falls on both, and the median of the rounds' ratios
rounds <- vapply(1:5, function(r) {
  one <- function(e) system.time(e)[["elapsed"]]
  one(biasReducedDB(f, binomial, con, "numeric", chunksize = chunk)) /
    one(bigglm(f, data = con, family = binomial(), tablename = "numeric", chunksize = chunk))
}, 0)
cat(sprintf("\nbiasReducedDB_chunks / bigglm_ML in alternate rounds: median %.3f (%s)\n",
            median(rounds), paste(sprintf("%.2f", rounds), collapse = ", ")))
# the same iteration with each pass an aggregate query in SQLite: one run
pd <- system.time(pfit <- biasReducedDB(f, binomial, con, "numeric", method = "pushdown"))
stopifnot(isTRUE(all.equal(coef(pfit), coef(ours), tolerance = 1e-8)))
cat(sprintf("\nmethod = \"pushdown\" in SQLite: %.0f ms, %.2f times the chunked fit's\n",
            1000 * pd[["elapsed"]], 1000 * pd[["elapsed"]] / t[["biasReducedDB_chunks"]]))

# R's memory bound: each fit in a fresh R process whose vector heap is
# capped by mem.maxVSize() (the heap's high-water mark in a process that
# has run other work measures its garbage, not what a fit holds)
capped <- function(limitMB, what) {
  code <- sprintf(paste(
    "suppressMessages({library(Brolvane); library(DBI)});",
    "con <- dbConnect(RSQLite::SQLite(), '%s'); invisible(mem.maxVSize(%d));",
    "f <- y ~ x1 + x2 + x3 + x4 + x5;",
    "r <- tryCatch({%s; 'fits'}, error = function(e) 'runs out of memory'); cat(r)"),
    file, limitMB,
    if (what == "ours") sprintf("biasReducedDB(f, binomial, con, 'numeric', chunksize = %d)", chunk)
    else "glm(f, binomial, dbReadTable(con, 'numeric'), method = 'biasReducedFit')")
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
}
for (limit in c(100L, 200L))
  cat(sprintf("\nWith R's vector heap capped at %d MB: biasReducedDB_chunks %s, read_then_glm %s",
              limit, capped(limit, "ours"), capped(limit, "read")))
cat("\n")
# what one chunk takes in R: its six columns as doubles and the model matrix
cat(sprintf(paste("\n%d passes over the table (%d iterations); one chunk's columns and model",
                  "matrix are %.1f MB\n"), ours$passes, ours$iter, chunk * (6 + 6) * 8 / 2^20))
dbDisconnect(con)
unlink(file)
