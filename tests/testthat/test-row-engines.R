# the engine forced: 1 row hash, 2 packed keys hashed, 3 packed keys with a
# place each, 4 column by column, 5 rows of two words held whole, 6 one
# column's row indices; `budget` probes before the sort
engineScan <- function(x, fromLast, mode, engine, budget = 1e8L)
  .Call(Brolvane:::.native$rowTable, x, if (is.data.frame(x)) nrow(x), fromLast, mode,
        c(budget, engine))

# the ordered set of row views, through its registered routine
orderedSet <- function(x, fromLast) .Call(Brolvane:::C_dupRowNumMat, x, fromLast)

# An exact key per row in plain R: NA, NaN, the hexadecimal form of every
# number (+ 0 turns -0 into 0), a factor by its level, strings as they are.
exactKey <- function(x) {
  cols <- if (is.data.frame(x)) as.list(x) else lapply(seq_len(ncol(x)), function(j) x[, j])
  if (length(cols) == 0) return(rep("", NROW(x)))
  do.call(paste, c(lapply(cols, function(v) {
    if (is.factor(v)) v <- as.integer(v)
    if (is.double(v)) v <- ifelse(is.nan(v), "NaN", sprintf("%a", v + 0))
    ifelse(is.na(v), "<NA>", paste0("'", v))
  }), sep = "|"))
}

# the group of each row numbered as met, scanning from the first or last row
groupsOf <- function(key, fromLast = FALSE) {
  k <- if (fromLast) rev(key) else key
  g <- match(match(k, k), unique(match(k, k)))
  if (fromLast) rev(g) else g
}

set.seed(19)
n <- 1500
oddNaN <- readBin(as.raw(c(1, 0, 0, 0, 0, 0, 0xf8, 0x7f)), "double")
spread <- c(-536870912L, -1L, 0L, 7L, 536870912L, NA)  # 2^29
# rows drawn from few distinct rows, so that the engines meet repeats
fewRows <- function(x, k = 200) x[sample(k, nrow(x), TRUE), , drop = FALSE]
wideDouble <- local({
  x <- matrix(sample(c(1, NA, NaN, -0, 0), n * 40, TRUE), n, 40)
  x[, 30] <- round(rnorm(n), 1)  # rows set apart only far to the right
  x[sample(n, 300), ] <- x[sample(n, 300), ]
  x
})
# most rows set apart by the first two columns; the rest only at the 7th or
# the 30th, or never (repeats)
refined <- local({
  x <- matrix(rnorm(n * 40), n, 40)
  rest <- sample(n, 400)
  x[rest, 1:29] <- rep(c(1, NA), each = 200)
  x[rest, 7] <- sample(c(0, -0, NaN), 400, TRUE)
  x[rest, 30] <- sample(c(2, NA), 400, TRUE)
  x[rest, 31:40] <- 0
  x
})
engineCases <- list(
  list("integer matrix, small range", matrix(sample(c(1:4, NA), 3 * n, TRUE), n), 3L),
  list("logical matrix", matrix(sample(c(TRUE, FALSE, NA), 5 * n, TRUE), n), 3L),
  list("integer matrix, keys too many for a place each",
       fewRows(matrix(sample(spread, 2 * n, TRUE), n)), 2L),
  list("logical matrix of 30 columns", fewRows(matrix(runif(30 * n) < 0.3, n)), 2L),
  list("integer matrix, ranges beyond 64 bits", fewRows(matrix(sample(spread, 3 * n, TRUE), n)), 1L),
  list("frame of integer, logical, factor and Date columns",
       data.frame(i = sample(c(-5L, 3L, NA), n, TRUE), l = sample(c(TRUE, NA), n, TRUE),
                  f = factor(sample(c("u", NA, "v"), n, TRUE)),
                  d = structure(sample(c(19000L, NA), n, TRUE), class = "Date")), 3L),
  list("frame of wide integer ranges",
       data.frame(a = sample(spread, n, TRUE), b = sample(spread, n, TRUE))[sample(300, n, TRUE), ], 2L),
  list("wide doubles", wideDouble, 4L),
  list("wide doubles, set apart column by column", refined, 4L),
  list("double matrix of whole numbers, NA and NaN", matrix(sample(c(-3, 0, -0, 5, NA, NaN), 3 * n, TRUE), n), 3L),
  list("whole doubles too far apart for a place each",
       fewRows(matrix(sample(c(-2^25, -2^24, -3, 1, 5, 17, 2^25, 2^26, NA, NaN), 2 * n, TRUE), n)), 2L),
  list("frame of whole doubles and Dates", data.frame(a = sample(c(1, 2, NaN), n, TRUE),
       d = as.Date("2024-01-01") + sample(c(0, 9, NA), n, TRUE)), 3L),
  list("wide integers, distinct", matrix(sample(.Machine$integer.max, 200 * n), n), 4L),
  list("wide integers, equal but for the last column",
       cbind(matrix(1L, n, 199), sample(c(1:50, NA), n, TRUE)), 4L),
  list("wide frame of doubles, strings and factors",
       data.frame(wideDouble[, 1:18], s = sample(c("x", NA, "y"), n, TRUE),
                  f = factor(sample(letters[1:2], n, TRUE)))[sample(n, n, TRUE), ], 4L),
  list("one double column", matrix(sample(c(rnorm(50), NA, NaN, 0, -0), n, TRUE)), 1L),
  list("two double columns, few rows", matrix(c(1.5, NA, 1.5, NA), 2), 1L),
  list("no rows", matrix(1L, 0, 3), 3L),
  list("two double columns held whole", fewRows(matrix(sample(c(1.5, -0, 0, NA, NaN, -2.25, Inf), 2 * n, TRUE), n)), 5L),
  list("two integer columns, ranges beyond 64 bits", fewRows(matrix(sample(spread, 2 * n, TRUE), n)), 5L),
  list("frame of integer, logical and factor columns beside a double",
       data.frame(i = sample(c(-5L, 3L, NA), n, TRUE), l = sample(c(TRUE, NA), n, TRUE),
                  f = factor(sample(c("u", NA, "v"), n, TRUE)),
                  d = sample(c(0.5, -0, 0, NA, NaN), n, TRUE)), 5L),
  list("whole doubles of int's range, -0 among them", fewRows(matrix(sample(c(-3, 0, -0, 5, 1e6, -2147483647), 2 * n, TRUE), n)), 2L),
  list("whole doubles past int's range", fewRows(matrix(sample(c(1, 2147483648, -3, 3e9), 2 * n, TRUE), n)), 2L),
  list("whole doubles but for the last value", matrix(c(sample(c(1, 2, -0), 3 * n - 1, TRUE), 0.5), n), 1L),
  list("frame of a factor beside strings",
       data.frame(f = factor(sample(c("a", NA), n, TRUE)), s = sample(c("x", NA, "y", ""), n, TRUE)), 5L),
  # the integer column's key first, whichever column it is
  list("frame of a double beside an integer column",
       data.frame(d = sample(c(0.5, -0, 0, NA, NaN), n, TRUE), i = sample(spread, n, TRUE)), 5L),
  # a packed key past 2^32: groups beside the table
  list("frame of wide integer ranges beside a double",
       data.frame(a = sample(spread, n, TRUE), b = sample(spread, n, TRUE),
                  d = sample(c(1.5, NA, -0), n, TRUE))[sample(300, n, TRUE), ], 5L),
  # one column by its row indices: few distinct values and many (enough
  # that a probe beyond the home slot is met whatever the key); a NaN of
  # another payload than R's
  list("one double column by row indices, few values",
       matrix(sample(c(rnorm(20), NA, NaN, 0, -0, Inf, -Inf, oddNaN), n, TRUE)), 6L),
  list("one double column by row indices, many values",
       matrix(sample(c(rnorm(600), NA, NaN, 0, -0, Inf, -Inf, oddNaN), n, TRUE)), 6L),
  list("frame of one double column by row indices",
       data.frame(d = sample(c(rnorm(500), NA, NaN, -0, 0, Inf), n, TRUE)), 6L),
  list("frame of one string column by row indices",
       data.frame(s = sample(c(as.character(1:400), NA, "", "NA"), n, TRUE)), 6L),
  # spread out: a run of integers lands in distinct slots
  list("integer column by row indices", matrix(sample(c(spread, sample(1e8, 1000)), n, TRUE)), 6L),
  # wide rows first set apart by the leading column's values: all of them
  # but for -0 beside 0 and a NaN beside a NaN of another payload, which
  # only a later column sets apart; or few of them, strings
  list("wide frame of doubles, the leading column distinct but for -0, 0 and NaN",
       data.frame(a = c(-0, 0, NaN, oddNaN, NA, rnorm(n - 5)), matrix(rnorm(40 * n), n)), 4L),
  list("wide frame led by strings",
       data.frame(s = sample(c(as.character(1:300), NA, ""), n, TRUE), wideDouble[, 1:35]), 4L),
  # columns of few values coded: by their values where whole, else as met;
  # a constant column, a run of one value before the others
  list("few-valued doubles coded, NA, NaN and -0 among them",
       matrix(sample(c(0.25, -0.5, 0, -0, NA, NaN, oddNaN, Inf, -Inf), 3 * n, TRUE), n), 7L),
  list("model matrix of dummies and a few-valued covariate",
       cbind(1, matrix(sample(0:1, 4 * n, TRUE), n), c(rep(3, 900), sample(c(-0, 0, 2, 5), n - 900, TRUE)),
             sample(8, n, TRUE) / 4), 7L),
  list("frame of a factor, integers, few doubles and strings",
       data.frame(f = factor(sample(c("u", NA, "v"), n, TRUE)), i = sample(c(spread[-6], NA), n, TRUE),
                  d = sample(c(1.5, NA, NaN, -0, 0), n, TRUE), s = sample(c("x", NA, ""), n, TRUE)), 7L),
  list("whole doubles of a range too wide, coded as met",
       matrix(sample(c(-2e9, 2e9, 0, NA), 2 * n, TRUE), n), 7L),
  # values enough that a probe beyond the home slot is met whatever the key
  list("one column of a thousand values coded", matrix(sample(c(rnorm(997), NA, NaN, -0), n, TRUE)), 7L),
  # halves, quarters, ...: coded by their values times 2^s, over blocks;
  # a later block of more places, and values of too many, coded as met
  list("doubles of few binary places coded by their scaled values, -0 among them",
       matrix(sample(c(0.25, -0.5, 0, -0, 1.75, 3, 2^-20), 3 * 5000, TRUE), 5000), 7L),
  list("binary places enough in the first block, too many in a later one",
       cbind(sample(0:1, 5000, TRUE), c(sample(8, 3000, TRUE) / 4, sample(3, 2000, TRUE) / 3)), 7L),
  list("a run of one half before other halves, and values of too many places",
       cbind(c(rep(0.5, 2500), sample(0:4, 2500, TRUE) / 2), sample(c(2^-21, 0), 5000, TRUE)), 7L),
  # columns led by values with no int, so not whole from their first block
  list("few-valued doubles led by NaN and by a number beyond int",
       cbind(c(NaN, sample(c(1, 2, NaN), n - 1, TRUE)), c(3e9, sample(c(3e9, -1, 4), n - 1, TRUE)),
             c(-Inf, rep(5, n - 1))), 7L)
)

test_that("every engine gives base R's answers, in both directions, for all four functions", {
  for (cs in engineCases) {
    x <- cs[[2]]
    key <- exactKey(x)
    for (fromLast in c(FALSE, TRUE)) {
      info <- sprintf("%s, fromLast = %s", cs[[1]], fromLast)
      flags <- engineScan(x, fromLast, 0L, cs[[3]])
      expect_identical(attr(flags, "engine"), cs[[3]], info = info)
      expect_identical(unname(as.vector(flags)), duplicated(key, fromLast = fromLast), info = info)
      expect_identical(as.vector(engineScan(x, fromLast, 2L, cs[[3]])),
                       anyDuplicated(key, fromLast = fromLast), info = info)
      groups <- engineScan(x, fromLast, 1L, cs[[3]])
      expect_identical(as.vector(groups), groupsOf(key, fromLast), info = info)
      expect_identical(attr(groups, "n"), length(unique(key)), info = info)
      # as the functions choose
      expect_identical(unname(duplicatedRows(x, fromLast)), duplicated(key, fromLast = fromLast),
                       info = info)
      expect_identical(anyDuplicatedRows(x, fromLast), anyDuplicated(key, fromLast = fromLast),
                       info = info)
      if (is.double(x))
        expect_identical(unname(duplicatedRows(x, fromLast)), orderedSet(x, fromLast), info = info)
    }
    expect_identical(as.vector(rowGroups(x)), groupsOf(key), info = cs[[1]])
    if (!is.data.frame(x))
      expect_identical(as.vector(duplicatedRows(x)), as.vector(duplicated(x)), info = cs[[1]])
  }
})

test_that("few rows of several columns are set apart by their leading column when it looks distinct", {
  set.seed(47)
  m <- 3000
  u <- cbind(c(-0, 0, NaN, oddNaN, NA, rnorm(m - 5)), rnorm(m))
  # a sample of the leading column finds no repeat in the first three and
  # several in the fourth; the second hands back to the pair table once
  # its leading column is numbered, the third keeps the refinement
  cases <- list(
    list("leading column distinct but for -0, 0 and NaN", u, 4L),
    list("distinct rows, then all of them again", rbind(u[1:1500, ], u[1:1500, ]), 5L),
    list("a few rows repeated", u[c(1:m, sample(m, 40)), ], 4L),
    list("rows half repeated, shuffled", u[sample(c(1:1500, sample(1500, 1500, TRUE))), ], 5L),
    list("frame of a double and strings", data.frame(d = u[, 2], s = sample(c(letters, NA), m, TRUE)), 4L),
    list("frame of strings and a double, half repeated",
         data.frame(s = sample(c(letters, NA), m, TRUE), d = sample(u[1:1500, 2], m, TRUE)), 5L),
    # a column's keys too many for a place each: the index table
    list("one integer column of a wide range", matrix(sample(c(sample(1e8, 2000), NA), m, TRUE)), 6L))
  for (cs in cases) {
    x <- cs[[2]]
    key <- exactKey(x)
    for (fromLast in c(FALSE, TRUE)) {
      info <- sprintf("%s, fromLast = %s", cs[[1]], fromLast)
      flags <- engineScan(x, fromLast, 0L, 0L)
      groups <- engineScan(x, fromLast, 1L, 0L)
      expect_identical(c(attr(flags, "engine"), attr(groups, "engine")), rep(cs[[3]], 2), info = info)
      expect_identical(unname(as.vector(flags)), duplicated(key, fromLast = fromLast), info = info)
      expect_identical(as.vector(groups), groupsOf(key, fromLast), info = info)
      expect_identical(anyDuplicatedRows(x, fromLast), anyDuplicated(key, fromLast = fromLast), info = info)
    }
  }
})

test_that("many rows of two values go to the pair table only when many of them repeat", {
  set.seed(41)
  n <- 4e4
  # a sample of 8 sqrt(n) rows finds equal rows in the one (about 64
  # pairs a fraction of repeats predicts: here hundreds), none in the others
  u <- matrix(c(runif(2 * n - 4), NA, NaN, -0, 0), ncol = 2)
  rare <- u[c(seq_len(n), 1:5), ]
  often <- u[sample(1000, n, TRUE), ]
  frame <- data.frame(i = sample(1e6, n, TRUE), d = runif(n))
  for (cs in list(list(rare, 1L), list(often, 5L), list(frame, 1L),
                  list(frame[sample(n / 4, n, TRUE), ], 5L))) {
    x <- cs[[1]]
    key <- exactKey(x)
    for (mode in 0:1) {
      r <- engineScan(x, FALSE, mode, 0L)
      expect_identical(attr(r, "engine"), cs[[2]])
      expect_identical(as.vector(r), if (mode == 0L) duplicated(key) else groupsOf(key, FALSE))
    }
    # a first repeat may come early: held whole from the start
    expect_identical(attr(engineScan(x, FALSE, 2L, 0L), "engine"), 5L)
  }
})

test_that("distinct rows of two values go to the row hash, the sample drawing no row twice", {
  skip_on_os("windows")
  # under the zero key the sample is fixed: at these n it once drew a row
  # from both ends of two neighbouring stretches, three times, and counted
  # each as a repeat of itself
  code <- paste(
    "library(Brolvane); set.seed(5);",
    "cat(sapply(c(78320L, 109495L), function(n) attr(.Call(Brolvane:::.native$rowTable,",
    "matrix(runif(2 * n), n), NULL, FALSE, 0L, c(1e8L, 0L)), 'engine')))")
  old <- Sys.getenv("BROLVANE_ROW_KEY", NA)
  Sys.setenv(BROLVANE_ROW_KEY = "0")
  out <- tryCatch(runChildR(c("-e", shQuote(code))),
                  finally = if (is.na(old)) Sys.unsetenv("BROLVANE_ROW_KEY") else Sys.setenv(BROLVANE_ROW_KEY = old))
  expectChildSucceeded(out)
  expect_identical(tail(out, 1), "1 1")
})

test_that("an engine the data do not allow gives way to one they do", {
  x <- matrix(c(1.5, 2, 1.5, 2), 2, byrow = TRUE)
  for (engine in 2:3)
    expect_identical(attr(engineScan(x, FALSE, 0L, engine), "engine"), 1L)
  expect_identical(attr(engineScan(matrix(1L, 3, 2), FALSE, 0L, 0L), "engine"), 3L)
  expect_identical(attr(engineScan(x, FALSE, 0L, 0L, budget = 0L), "engine"), 0L)
  # the index table numbers the values of 32768 rows at most: more, and
  # more than its 16 bits hold, go to the row hash
  set.seed(8)
  v <- sample(1e5) / 7
  v[c(10, 99999)] <- v[c(5, 50000)]
  big <- matrix(v)
  for (mode in 0:1) {
    got <- engineScan(big, FALSE, mode, 6L)
    expect_identical(attr(got, "engine"), 1L)
    want <- if (mode == 0L) duplicated(v) else match(v, unique(v))
    expect_identical(as.vector(got), want)
  }
})

# cases whose distinct rows are too many to fit the table without a probe,
# whatever the key (strings are not: their keys are addresses, evenly
# spread by the one column's multiplication)
test_that("a hashing engine over its probe budget under two keys sorts, with the same answers", {
  for (cs in engineCases[c(3, 7, 8, 11, 14, 15, 19, 20, 21, 29:30, 32, 33:34, 39)]) {
    x <- cs[[2]]
    key <- exactKey(x)
    for (fromLast in c(FALSE, TRUE)) {
      info <- sprintf("%s, fromLast = %s", cs[[1]], fromLast)
      flags <- engineScan(x, fromLast, 0L, cs[[3]], budget = 2L)
      expect_true(attr(flags, "sorted") && attr(flags, "rekeyed"), info = info)
      expect_identical(unname(as.vector(flags)), duplicated(key, fromLast = fromLast), info = info)
      expect_identical(as.vector(engineScan(x, fromLast, 1L, cs[[3]], budget = 2L)),
                       groupsOf(key, fromLast), info = info)
    }
  }
})

test_that("the hash table grows with the distinct rows met, and an early stop allocates little", {
  skip_if_not(capabilities("profmem"))
  allocated <- function(expr) {
    log <- tempfile()
    on.exit(unlink(log))
    Rprofmem(log, threshold = 1)
    force(expr)
    Rprofmem(NULL)
    lines <- grep("^[0-9]+ ?:", readLines(log), value = TRUE)
    sum(as.numeric(sub(":.*", "", lines)))
  }
  x <- matrix(runif(4e5), 2e5)
  x[2, ] <- x[1, ]
  expect_lt(allocated(anyDuplicatedRows(x)), 1e4)
  # 2e5 distinct rows: the result (800 kB) and at most 16 bytes a row
  u <- matrix(runif(2e5))
  for (f in list(duplicatedRows, rowGroups, anyDuplicatedRows))
    expect_lt(allocated(f(u)), 8e5 + 16 * 2e5)
  # a row's worth of memory for a scan of few distinct rows, whatever its width
  w <- matrix(1, 2, 1e5)
  expect_lt(allocated(duplicatedRows(w)), 1e3)
  # one column of few rows: its table in the block kept for small scans
  v <- data.frame(v = runif(3e4))
  for (f in list(duplicatedRows, rowGroups))
    expect_lt(allocated(f(v)), 4 * 3e4 + 1e3)
})

test_that("rows made to collide under the zero key are hashed again under a fresh key, with base R's answers", {
  skip_on_os("windows")
  # a last column whose key is the zero key's value word folds every row's
  # hash to one; a fresh key, and the real one, set them apart. Each scan
  # in the child floods again: the fresh key is the scan's own
  fold <- readBin(as.raw(c(0xd0, 0x31, 0x9f, 0x29, 0x22, 0x38, 0x09, 0xa4)), "double")
  set.seed(23)
  m <- 3000
  inputs <- list(
    pairs = cbind(sample(c(rnorm(1500), NA, NaN, -0, 0), m, TRUE), fold),
    # enough rows for the pair table's sample, which floods as well
    manyPairs = cbind(sample(c(rnorm(1500), NA, NaN, -0, 0), 4e4, TRUE), fold),
    rows = cbind(matrix(sample(c(1.5, 2.5, NA, NaN, -0), 4 * m, TRUE), m), fold),
    frame = data.frame(i = sample(50L, m, TRUE), f = factor(sample(letters, m, TRUE)), d = fold),
    column = matrix(collidingDoubles(m)[sample(m, m, TRUE)]),
    # enough rows for the coded columns: all one place in their table
    coded = cbind(sample(0:1, 4e4, TRUE), collidingDoubles(m)[sample(800, 4e4, TRUE)]))
  budget <- as.integer(65536 + 8 * m)  # the linear bound at the scan's end
  scanAll <- function(inputs) lapply(inputs, function(x) lapply(c(FALSE, TRUE), function(last)
    list(flags = engineScan(x, last, 0L, 0L, budget), first = engineScan(x, last, 2L, 0L, budget))))
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(inputs, file)
  code <- paste(
    "library(Brolvane)",
    sprintf("engineScan <- %s", paste(deparse(engineScan), collapse = " ")),
    sprintf("scanAll <- %s", paste(deparse(scanAll), collapse = " ")),
    sprintf("budget <- %dL", budget),
    sprintf("saveRDS(scanAll(readRDS('%s')), '%s')", file, file),
    sep = "; ")
  old <- Sys.getenv("BROLVANE_ROW_KEY", NA)
  Sys.setenv(BROLVANE_ROW_KEY = "0")
  out <- tryCatch(runChildR(c("-e", shQuote(code))),
                  finally = if (is.na(old)) Sys.unsetenv("BROLVANE_ROW_KEY") else Sys.setenv(BROLVANE_ROW_KEY = old))
  expectChildSucceeded(out)
  zero <- readRDS(file)
  keyed <- scanAll(inputs)
  for (nm in names(inputs)) {
    x <- inputs[[nm]]
    for (k in 1:2) {
      last <- k == 2
      info <- sprintf("%s, fromLast = %s", nm, last)
      want <- as.vector(duplicated(x, fromLast = last))
      expect_true(attr(zero[[nm]][[k]]$flags, "rekeyed"), info = info)
      expect_false(attr(keyed[[nm]][[k]]$flags, "rekeyed"), info = info)
      for (r in list(zero[[nm]][[k]], keyed[[nm]][[k]])) {
        expect_false(attr(r$flags, "sorted"), info = info)
        expect_identical(unname(as.vector(r$flags)), want, info = info)
        expect_identical(as.vector(r$first), anyDuplicated(x, fromLast = last), info = info)
      }
    }
  }
})

test_that("wide rows, one scan small enough to keep its marks between scans and one not, match base R", {
  # every column the same vector (shared, not copied): rows equal exactly
  # where its values are, so that duplicated() on the vector is the answer
  sameColumns <- function(v, p)
    structure(rep(list(v), p), names = paste0("c", seq_len(p)), class = "data.frame",
              row.names = .set_row_names(length(v)))
  set.seed(23)
  cases <- list(
    list("doubles, small", c(rnorm(3000), NA, NaN, 0, -0, NA, NaN)[sample(3006, 4000, TRUE)]),
    list("doubles, beyond the kept block", c(rnorm(2.5e5), -0, 0, NaN)[c(1:2.5e5, sample(2.5e5 + 3, 5e4, TRUE))]),
    list("strings, small", sample(c(as.character(1:3000), NA), 4000, TRUE)),
    list("integers beyond the kept block", sample(c(-2e9, 2e9, NA, seq_len(2e5) * 7919L), 3e5, TRUE))
  )
  for (cs in cases) {
    v <- cs[[2]]
    key <- if (is.double(v)) ifelse(is.nan(v), "NaN", sprintf("%a", v + 0)) else v
    x <- sameColumns(v, 40)
    for (fromLast in c(FALSE, TRUE)) {
      info <- sprintf("%s, fromLast = %s", cs[[1]], fromLast)
      flags <- engineScan(x, fromLast, 0L, 4L)
      expect_identical(attr(flags, "engine"), 4L, info = info)
      expect_identical(as.vector(flags), duplicated(key, fromLast = fromLast), info = info)
      expect_identical(duplicatedRows(x, fromLast), duplicated(key, fromLast = fromLast), info = info)
      expect_identical(anyDuplicatedRows(x, fromLast), anyDuplicated(key, fromLast = fromLast), info = info)
      groups <- engineScan(x, fromLast, 1L, 4L)
      expect_identical(as.vector(groups), groupsOf(key, fromLast), info = info)
    }
    expect_identical(as.vector(rowGroups(x)), groupsOf(key), info = cs[[1]])
  }
})

test_that("one column's table, left in the kept block by earlier scans of any engine, holds none of their rows", {
  set.seed(31)
  a <- runif(2e4)
  # the same values at the same rows as `a`, each once, then repeats
  b <- c(a[1:300], a[sample(300, 200, TRUE)])
  wide <- matrix(rnorm(40 * 500), 500)
  scans <- list(function() duplicatedRows(matrix(a)), function() rowGroups(data.frame(a = a)),
                function() duplicatedRows(wide), function() duplicatedRows(matrix(sample(a, 1e4))))
  for (s in scans) {
    s()
    for (fromLast in c(FALSE, TRUE)) {
      expect_identical(duplicatedRows(matrix(b), fromLast), duplicated(b, fromLast = fromLast))
      expect_identical(anyDuplicatedRows(matrix(b), fromLast), anyDuplicated(b, fromLast = fromLast))
    }
    expect_identical(as.vector(rowGroups(data.frame(b = b))), match(b, unique(b)))
  }
  # more scans than the slots' stamps count, two columns in turn: slots of
  # every earlier stamp are left where the next scan looks
  u <- matrix(c(0.25, 0.5, 0.25, 0.75))
  v <- matrix(c(0.5, 0.75, 0.125, 0.25))
  wrong <- 0L
  for (k in 1:70000) {
    if (!identical(duplicatedRows(if (k %% 2) u else v), if (k %% 2) c(FALSE, FALSE, TRUE, FALSE)
                   else c(FALSE, FALSE, FALSE, FALSE)))
      wrong <- wrong + 1L
  }
  expect_identical(wrong, 0L)
})

test_that("columns of few values are coded for many rows, and give way when their values are many", {
  set.seed(37)
  m <- 40000
  cov <- data.frame(f1 = factor(sample(5, m, TRUE)), f2 = factor(sample(5, m, TRUE)),
                    x = sample(8, m, TRUE) / 4)
  X <- model.matrix(~ f1 + f2 + x + I(x^2), cov)
  # whole numbers for more than a block of rows, then a fraction: the
  # column's values added by value are taken away again
  late <- cbind(c(sample(c(0, 1, -0, 7), m - 5, TRUE), 0.5, NA, NaN, -0, 7), sample(3, m, TRUE) / 3)
  frame <- data.frame(f = factor(sample(letters, m, TRUE)), d = round(runif(m), 2),
                      s = sample(c("a", "b", NA), m, TRUE))
  # 62500 keys: more than the rows, fewer than twice, a group's place each
  twice <- matrix(sample(250, 2 * m, TRUE) / 7, m)
  for (x in list(X, late, frame, twice)) {
    key <- exactKey(x)
    for (fromLast in c(FALSE, TRUE)) {
      info <- sprintf("%s, fromLast = %s", class(x)[1], fromLast)
      flags <- engineScan(x, fromLast, 0L, 0L)
      expect_identical(attr(flags, "engine"), 7L, info = info)
      expect_identical(unname(as.vector(flags)), duplicated(key, fromLast = fromLast), info = info)
      groups <- engineScan(x, fromLast, 1L, 0L)
      expect_identical(attr(groups, "engine"), 7L, info = info)
      expect_identical(as.vector(groups), groupsOf(key, fromLast), info = info)
      expect_identical(attr(groups, "n"), length(unique(key)), info = info)
      expect_identical(as.vector(engineScan(x, fromLast, 2L, 7L)), anyDuplicated(key, fromLast = fromLast),
                       info = info)
    }
    if (is.matrix(x))
      expect_identical(as.vector(.Call(Brolvane:::.native$rowScan, x, FALSE, 1L, NULL)), groupsOf(key))
  }
  # the fitter's scan with an extra column of few values
  off <- sample(c(0.5, 1.5), m, TRUE)
  expect_identical(as.vector(.Call(Brolvane:::.native$rowScan, X, FALSE, 1L, off)),
                   groupsOf(exactKey(cbind(X, off))))
  # a first repeat is left to the engines that stop there
  expect_false(identical(attr(engineScan(X, FALSE, 2L, 0L), "engine"), 7L))
  # too many values for a column's table, or keys for a place each
  many <- cbind(sample(2, m, TRUE), runif(m))
  wide <- matrix(sample(300, 2 * m, TRUE) / 7, m)
  for (x in list(many, wide)) {
    key <- exactKey(x)
    flags <- engineScan(x, FALSE, 1L, 7L)
    expect_false(identical(attr(flags, "engine"), 7L))
    expect_identical(as.vector(flags), groupsOf(key))
    expect_identical(as.vector(rowGroups(x)), groupsOf(key))
  }
})
