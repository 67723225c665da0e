# A bias-reduced fit of a table in SQLite (1e6 rows, three factors, 200
# combinations with the response) against biglm's bigglm() by maximum
# likelihood over the same table, and against glm() after reading the table
# into R. Run from the repository root with the package, DBI, RSQLite and
# the peers (Config/Needs/bench) installed:
#   Rscript bench/database.R
library(Brolvane)
library(bench)
library(DBI)
library(biglm)

set.seed(7)
n <- 1e6
d <- data.frame(a = sample(sprintf("a%02d", 1:10), n, TRUE), b = sample(c("x", "y"), n, TRUE),
                c = sample(c("p", "q", "r", "s", "t"), n, TRUE))
d$y <- rbinom(n, 1, plogis(-2 + 0.1 * as.integer(factor(d$a)) + (d$b == "y") - 0.2 * (d$c == "t")))
file <- tempfile(fileext = ".sqlite")
con <- dbConnect(RSQLite::SQLite(), file)
dbWriteTable(con, "events", d)
rm(d)
f <- y ~ a + b + c
ours <- biasReducedDB(f, binomial, con, "events")
inMemory <- glm(f, binomial, dbReadTable(con, "events"), method = "biasReducedFit")
stopifnot(isTRUE(all.equal(coef(ours), coef(inMemory), tolerance = 1e-8)))
m <- bench::mark(
  biasReducedDB = biasReducedDB(f, binomial, con, "events"),
  bigglm_ML = bigglm(f, data = con, family = binomial(), tablename = "events", chunksize = 1e5),
  read_then_glm = glm(f, binomial, dbReadTable(con, "events"), method = "biasReducedFit"),
  check = FALSE, min_iterations = 3, max_iterations = 3, time_unit = "ms", filter_gc = FALSE)
t <- setNames(as.numeric(m$median), c("biasReducedDB", "bigglm_ML", "read_then_glm"))
res <- data.frame(method = names(t), median_ms = round(t), times_ours = round(t / t[1], 1),
                  mem_MB = round(as.numeric(m$mem_alloc) / 2^20, 1))
source("bench/shapes.R")
printTable(res)
cat(sprintf("\n%d combinations sent for %.0f rows\n", ours$combinations, ours$rows))
dbDisconnect(con)
unlink(file)
