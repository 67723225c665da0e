# Seeded random calls of every entry that takes R objects, run in a child R
# process by test-fuzz.R. Each call must return or raise an R error; a crash
# ends this process, and the parent sees it.
args <- commandArgs(TRUE)
seed <- as.integer(args[1])
rounds <- as.integer(args[2])
suppressPackageStartupMessages(library(Brolvane))
ns <- asNamespace("Brolvane")
set.seed(seed)

specials <- c(NA, NaN, Inf, -Inf, -0, 0, 1, -1, 1e308, 5e-324, 2.5)

randomValues <- function(len, type) {
  switch(type,
    double = sample(c(specials, rnorm(8)), len, replace = TRUE),
    integer = sample(c(NA, -2L, -1L, 0L, 1L, 2L, 3L, .Machine$integer.max), len, replace = TRUE),
    logical = sample(c(NA, TRUE, FALSE), len, replace = TRUE),
    character = sample(c(NA, "1", "a", ""), len, replace = TRUE),
    list = as.list(sample(specials, len, replace = TRUE))
  )
}

randomObject <- function() {
  type <- sample(c("double", "double", "integer", "logical", "character", "list", "NULL"), 1)
  if (type == "NULL") return(NULL)
  shape <- sample(c("vector", "matrix", "matrix", "array1", "array3"), 1)
  len <- sample(c(0, 1, 2, 3, 5, 12, 60, sample(1e5, 1)), 1)
  v <- randomValues(len, type)
  switch(shape,
    vector = v,
    matrix = {
      nr <- sample(c(0, 1, 2, 3, 4, 10, 40), 1)
      nc <- sample(c(0, 1, 2, 3, 5, 334), 1)
      matrix(randomValues(nr * nc, type), nr, nc)
    },
    array1 = array(v, length(v)),
    array3 = array(randomValues(12, type), c(2, 3, 2))
  )
}

smallInt <- function() {
  sample(list(NA_integer_, -1L, 0L, 1L, 2L, 3L, 5L, 10L, 40L, 334L,
              .Machine$integer.max, 2.5, "3", NULL, c(3L, 2L), integer()), 1)[[1]]
}

# The workspace in any state: unset, or set up for some small size.
shuffleWorkspace <- function() {
  switch(sample(3, 1),
    .C(ns$C_finalQRdecomp),
    .C(ns$C_initQRdecomp, sample(0:12, 1), sample(0:4, 1)),
    glmBiasRelease()
  )
}

# A valid bias problem of a random small size: a finite full-rank X, nonzero d.
validProblem <- function() {
  p <- sample(1:4, 1)
  n <- p + sample(0:8, 1)
  X <- matrix(rnorm(n * p), n, p)
  list(X = X, d = runif(n, 0.5, 2) * sample(c(-1, 1), n, replace = TRUE), n = n, p = p)
}
anyFromLast <- function() sample(list(TRUE, FALSE, NA, 1, NULL), 1)[[1]]
# Half the time a matrix the row scans accept, of any of their types.
rowInput <- function() {
  if (runif(1) < 0.4) return(randomObject())
  nr <- sample(0:40, 1); nc <- sample(0:4, 1)
  if (runif(1) < 0.25) {
    # data frames, now and then with a column of a kind refused
    cols <- lapply(seq_len(nc), function(j) switch(sample(7, 1),
      randomValues(nr, "double"), randomValues(nr, "integer"), randomValues(nr, "logical"),
      factor(sample(c("a", "b", NA), nr, TRUE)), sample(c("x", "caf\u00e9", NA), nr, TRUE),
      as.Date(randomValues(nr, "integer"), origin = "2000-01-01"),
      if (runif(1) < 0.5) complex(nr) else as.list(seq_len(nr))))
    return(structure(setNames(cols, paste0("c", seq_len(nc))), row.names = .set_row_names(nr),
                     class = "data.frame"))
  }
  matrix(randomValues(nr * nc, sample(c("double", "integer", "logical"), 1)), nr, nc)
}

# a small matrix of any of the row scans' types, with repeats likely
smallRows <- function() {
  matrix(sample(randomValues(6, sample(c("double", "integer", "logical"), 1)), 12, TRUE), 4, 3)
}

calls <- list(
  getGlmBias.random = function() .Call(ns$C_getGlmBias, randomObject(), randomObject(), smallInt(), smallInt()),
  getGlmBias.valid = function() {
    v <- validProblem()
    if (runif(1) < 0.7) .C(ns$C_initQRdecomp, v$n, v$p)
    .Call(ns$C_getGlmBias, v$X, v$d, v$n, v$p)
  },
  getGlmBias.sized = function() {
    n <- sample(0:12, 1); p <- sample(0:4, 1)
    .Call(ns$C_getGlmBias, matrix(randomValues(n * p, "double"), n, p),
          randomValues(n, "double"), n, p)
  },
  dupRowNumMat.random = function() .Call(ns$C_dupRowNumMat, randomObject(), randomObject()),
  dupRowNumMat.double = function() {
    x <- randomObject()
    if (is.matrix(x)) storage.mode(x) <- "double"
    .Call(ns$C_dupRowNumMat, x, sample(list(NA, TRUE, FALSE, logical(), c(FALSE, TRUE)), 1)[[1]])
  },
  glmBias = function() {
    v <- validProblem()
    if (runif(1) < 0.5) glmBias(randomObject(), randomObject()) else glmBias(v$X, v$d)
  },
  glmBias.matrix = function() {
    n <- sample(0:12, 1); p <- sample(0:4, 1)
    glmBias(matrix(randomValues(n * p, "double"), n, p), randomValues(n, "double"))
  },
  duplicatedRows = function() duplicatedRows(rowInput(), anyFromLast()),
  uniqueRows = function() uniqueRows(rowInput(), sample(list(TRUE, FALSE, NA, 1), 1)[[1]]),
  getBias = function() {
    if (runif(1) < 0.5) {
      n <- sample(-1:12, 1); p <- sample(-1:4, 1)
      .C("getBias", n, p, double(max(n * p, 0)), randomValues(max(n, 0), "double"),
         double(max(p, 0)), NAOK = TRUE, PACKAGE = "Brolvane")
    } else {
      v <- validProblem()
      if (runif(1) < 0.7) .C(ns$C_initQRdecomp, v$n, v$p)
      .C("getBias", v$n, v$p, v$X, v$d, double(v$p), PACKAGE = "Brolvane")
    }
  },
  glmBiasChecked = function() {
    v <- validProblem()
    tol <- sample(list(1e-7, 0, -1, NA_real_, 1L, c(1, 2)), 1)[[1]]
    if (runif(1) < 0.5) .Call(ns$.native$glmBiasChecked, randomObject(), randomObject(), tol)
    else .Call(ns$.native$glmBiasChecked, v$X, v$d, tol)
  },
  brStep = function() {
    n <- sample(0:12, 1); p <- sample(0:4, 1)
    vec <- function() if (runif(1) < 0.9) randomValues(n, "double") else randomObject()
    .Call(ns$.native$brStep, matrix(randomValues(n * p, "double"), n, p), vec(), vec(),
          if (runif(1) < 0.8) vec(),
          if (runif(1) < 0.5) NULL else vec(), sample(list(1e-11, 1e-11, -1, NA_real_), 1)[[1]],
          if (runif(1) < 0.5) NULL else vec(), sample(list(TRUE, FALSE, NA, 1L), 1)[[1]])
  },
  brFamilyStep = function() {
    n <- sample(0:12, 1); p <- sample(0:4, 1)
    vec <- function() if (runif(1) < 0.9) randomValues(n, "double") else randomObject()
    codes <- if (runif(1) < 0.9) c(sample(1:5, 1), sample(1:9, 1)) + (runif(1) < 0.1)
             else randomObject()
    flag <- function() if (runif(1) < 0.9) runif(1) < 0.5 else sample(list(NA, 1L), 1)[[1]]
    odd <- function(good, bad) if (runif(1) < 0.9) good else sample(bad, 1)[[1]]
    .Call(ns$.native$brFamilyStep, matrix(randomValues(n * p, "double"), n, p), vec(), vec(),
          vec(), vec(), if (is.numeric(codes)) as.integer(codes) else codes,
          odd(sample(0:4, 1), list(5L, NA_integer_, 1)), odd(0.5, list(-1, NA_real_, Inf)),
          odd(sample(c(1, 0, 1e308), 1), list(NaN, 1L)), flag(), flag(),
          odd(1e-11, list(-1, NA_real_)), flag(),
          sample(list(NULL, NULL, .Call(ns$.native$brFamilyScratch, n),
                      .Call(ns$.native$brFamilyScratch, n + 1L), randomObject()), 1)[[1]])
  },
  brFamilyScratch = function() {
    .Call(ns$.native$brFamilyScratch, sample(list(0L, 3L, -1L, NA_integer_, 2, NULL), 1)[[1]])
  },
  brFamilyWeights = function() {
    n <- sample(0:12, 1)
    codes <- if (runif(1) < 0.9) c(sample(1:5, 1), sample(1:9, 1)) + (runif(1) < 0.1)
             else randomObject()
    .Call(ns$.native$brFamilyWeights, if (runif(1) < 0.9) randomValues(n, "double") else randomObject(),
          if (runif(1) < 0.9) randomValues(n, "double") else randomObject(),
          if (is.numeric(codes)) as.integer(codes) else codes)
  },
  brLoop = function() {
    n <- sample(1:12, 1); p <- sample(1:3, 1)
    vec <- function(k) if (runif(1) < 0.9) randomValues(k, "double") else randomObject()
    odd <- function(good, bad) if (runif(1) < 0.9) good else sample(bad, 1)[[1]]
    .Call(ns$.native$brLoop, matrix(randomValues(n * p, "double"), n, p), vec(n), vec(n), vec(n),
          odd(c(sample(1:2, 1), sample(1:9, 1)), list(c(4L, 6L), c(1L, 10L), 1L)),
          odd(sample(0:4, 1), list(7L, NA_integer_)), odd(0.5, list(NA_real_, -Inf)),
          if (runif(1) < 0.8) vec(p), vec(n),
          odd(0, list(NA_real_, 1L)), odd(c(1e-10, 25), list(c(0, 1), c(1e-10, 0), 1e-10)),
          odd(1e-11, list(-1, 2)), odd(runif(1) < 0.5, list(NA, 1)),
          odd(NULL, list(sample(0:4, 1), NA_integer_, 1.5)), odd(NULL, list(0.5, NA_real_)),
          odd(.Call(ns$.native$brFamilyScratch, n), list(NULL, .Call(ns$.native$brFamilyScratch, n + 1L))),
          odd(NULL, list(list(1, n + 0, n + 0, NA_real_), list(c(1, NA), c(2, 1), 3, 1),
                         list(-1, 1, 1, 1), randomObject())))
  },
  brLoop.valid = function() {
    n <- sample(6:15, 1); p <- sample(1:2, 1)
    X <- cbind(1, matrix(rnorm(n * (p - 1)), n))
    fam <- sample(1:3, 1)
    y <- switch(fam, rbinom(n, 1, 0.5) + 0, rpois(n, 2) + 0, rnorm(n))
    beta <- c(if (fam == 2) 0.5 else 0, numeric(p - 1))
    # from eta alone (no beta) without fixed coefficients
    fromEta <- runif(1) < 0.3
    .Call(ns$.native$brLoop, X, y, rep(1, n), numeric(n), c(fam, c(1L, 6L, 5L)[fam]),
          sample(0:4, 1), 0.5, if (!fromEta) beta, drop(X %*% beta), 0, c(1e-10, 25), 1e-11, FALSE,
          if (!fromEta && runif(1) < 0.5 && p > 1) 2L, if (runif(1) < 0.5 && fam < 3) 0.5,
          .Call(ns$.native$brFamilyScratch, n), if (fam == 3) list(1, n + 0, n + 0, NA_real_))
  },
  brFamilyStart = function() {
    n <- sample(0:12, 1)
    codes <- if (runif(1) < 0.9) c(sample(1:5, 1), sample(1:9, 1)) + (runif(1) < 0.1)
             else randomObject()
    .Call(ns$.native$brFamilyStart,
          if (runif(1) < 0.9) randomValues(n, sample(c("double", "integer"), 1)) else randomObject(),
          if (runif(1) < 0.9) randomValues(n, "double") else randomObject(),
          if (is.numeric(codes)) as.integer(codes) else codes,
          sample(list(TRUE, FALSE, NA, 1L, NULL), 1)[[1]])
  },
  brFamilyStart.valid = function() {
    n <- sample(1:12, 1)
    .Call(ns$.native$brFamilyStart, sample(c(0, 1, 0.5, 2), n, TRUE), sample(c(0, 1, 3), n, TRUE),
          c(sample(1:2, 1), 1L), runif(1) < 0.5)
  },
  brFamilyWeights.valid = function() {
    n <- sample(1:12, 1)
    .Call(ns$.native$brFamilyWeights, rnorm(n), runif(n), c(sample(1:5, 1), sample(1:9, 1)))
  },
  # every argument of the kind it takes: an entry must return now and then
  rowScan.valid = function() {
    x <- matrix(randomValues(12, sample(c("double", "integer", "logical"), 1)), 4, 3)
    .Call(ns$.native$rowScan, x, runif(1) < 0.5, sample(0:3, 1), NULL)
  },
  rowTable = function() {
    x <- rowInput()
    .Call(ns$.native$rowTable, x, if (runif(1) < 0.5) NROW(x) else smallInt(), anyFromLast(),
          sample(list(0L, 1L, 2L, 3L, NA_integer_, 1), 1)[[1]],
          sample(list(NULL, NULL, 0L, 1L, 5L, -1L, NA_integer_, 1.5), 1)[[1]])
  },
  rowTable.valid = function() {
    x <- matrix(randomValues(12, sample(c("double", "integer", "logical"), 1)), 4, 3)
    .Call(ns$.native$rowTable, x, NULL, runif(1) < 0.5, sample(0:3, 1),
          sample(list(NULL, 0L, 1L), 1)[[1]])
  },
  rowTable.engine = function() {
    x <- if (runif(1) < 0.5) matrix(randomValues(40, sample(c("double", "integer", "logical"), 1)), 2)
         else data.frame(a = randomValues(6, "integer"), f = factor(sample(c("u", NA), 6, TRUE)))
    .Call(ns$.native$rowTable, x, NROW(x), runif(1) < 0.5, sample(0:2, 1),
          sample(list(c(1e6L, sample(0:4, 1)), c(2L, 4L), c(0L, 3L), c(1L, 5L), c(1L, NA)), 1)[[1]])
  },
  brFamilyStep.valid = function() {
    n <- sample(3:12, 1); p <- sample(1:3, 1)
    X <- matrix(rnorm(n * p), n, p)
    .Call(ns$.native$brFamilyStep, X, runif(n), rep(1, n), rnorm(n), numeric(n),
          c(sample(1:5, 1), sample(1:9, 1)), sample(0:4, 1), 0.5, 1, runif(1) < 0.5,
          runif(1) < 0.5, 1e-11, runif(1) < 0.5,
          if (runif(1) < 0.5) .Call(ns$.native$brFamilyScratch, n))
  },
  brFamilyEta = function() {
    n <- sample(0:12, 1); p <- sample(0:4, 1)
    vec <- function(k) if (runif(1) < 0.9) randomValues(k, "double") else randomObject()
    codes <- if (runif(1) < 0.9) c(sample(1:5, 1), sample(1:9, 1)) + (runif(1) < 0.1)
             else randomObject()
    .Call(ns$.native$brFamilyEta, matrix(randomValues(n * p, "double"), n, p),
          if (runif(1) < 0.8) vec(p), vec(n),
          vec(n), vec(n), if (is.numeric(codes)) as.integer(codes) else codes,
          sample(list(TRUE, FALSE, NA, 1L), 1)[[1]])
  },
  brFamilyEta.valid = function() {
    n <- sample(1:12, 1); p <- sample(1:3, 1)
    .Call(ns$.native$brFamilyEta, matrix(rnorm(n * p), n, p), if (runif(1) < 0.8) rnorm(p),
          numeric(n), runif(n),
          rep(1, n), c(sample(1:5, 1), sample(1:9, 1)), runif(1) < 0.5)
  },
  glmRows = function() {
    n <- sample(0:12, 1)
    vec <- function() if (runif(1) < 0.9) randomValues(n, "double") else randomObject()
    codes <- if (runif(1) < 0.9) c(sample(1:5, 1), sample(1:9, 1)) + (runif(1) < 0.1)
             else randomObject()
    .Call(ns$.native$glmRows, vec(), vec(), vec(), vec(),
          if (is.numeric(codes)) as.integer(codes) else codes,
          sample(list(TRUE, FALSE, NA, 1L), 1)[[1]])
  },
  glmPatternRows = function() {
    n <- sample(0:12, 1)
    vec <- function() if (runif(1) < 0.9) randomValues(n, "double") else randomObject()
    .Call(ns$.native$glmPatternRows, vec(), vec(), vec(), vec(),
          if (runif(1) < 0.9) c(sample(1:5, 1), sample(1:9, 1)) else randomObject(),
          sample(list(TRUE, FALSE, NA, 1L), 1)[[1]],
          sample(list(sample(1:3, n, TRUE), sample(c(0L, NA, 2L), n, TRUE), 1:(n + 1), NULL,
                      randomObject()), 1)[[1]])
  },
  glmPatternRows.valid = function() {
    n <- sample(1:12, 1)
    g <- sample(1:3, n, TRUE)
    .Call(ns$.native$glmPatternRows, c(-1, 0.5, 2)[g], rbinom(n, 1, 0.5) + 0, rep(1, n), rep(1, n),
          c(sample(1:2, 1), sample(1:9, 1)), runif(1) < 0.5, g)
  },
  glmRows.valid = function() {
    n <- sample(1:12, 1)
    .Call(ns$.native$glmRows, rnorm(n), runif(n), rep(1, n), rep(1, n),
          c(sample(1:5, 1), sample(1:9, 1)), runif(1) < 0.5)
  },
  rowScan = function() {
    x <- rowInput()
    extra <- if (runif(1) < 0.5) NULL
             else if (runif(1) < 0.7) randomValues(NROW(x), "double") else randomObject()
    .Call(ns$.native$rowScan, x, sample(list(NA, TRUE, FALSE, FALSE, logical(), 1), 1)[[1]],
          sample(list(0L, 1L, 2L, 3L, NA_integer_, 1), 1)[[1]], extra)
  },
  patternTotals = function() {
    n <- sample(0:30, 1); G <- sample(0:5, 1)
    g <- if (runif(1) < 0.8) sample(c(seq_len(G), if (runif(1) < 0.2) c(0L, NA)), n, TRUE)
         else randomObject()
    vec <- function() if (runif(1) < 0.9) randomValues(n, "double") else randomObject()
    codes <- if (runif(1) < 0.6) NULL else if (runif(1) < 0.9) c(sample(1:5, 1), sample(1:9, 1))
             else randomObject()
    .Call(ns$.native$patternTotals, if (is.double(g)) as.integer(g) else g,
          sample(list(G, G, G, -1L, NA_integer_, 2.5, NULL), 1)[[1]], vec(), vec(),
          if (runif(1) < 0.5) NULL else vec(), if (is.numeric(codes)) as.integer(codes) else codes)
  },
  brFilled = function()
    .Call(ns$.native$brFilled, sample(list(0L, 3L, 5, -1, NA_real_, Inf, 2^62, "3", NULL), 1)[[1]],
          sample(list(1, 0, NaN, 1L, c(1, 2), NULL), 1)[[1]]),
  groupedQR = function() {
    G <- sample(1:5, 1); p <- sample(0:4, 1); m <- sample(0:20, 1)
    Xg <- if (runif(1) < 0.9) matrix(randomValues(G * p, "double"), G, p) else randomObject()
    g <- if (runif(1) < 0.9) sample(c(seq_len(G), if (runif(1) < 0.1) 0L), m, TRUE)
         else randomObject()
    vec <- function() if (runif(1) < 0.9) randomValues(m, "double") else randomObject()
    .Call(ns$.native$groupedQR, Xg, g, vec(), vec())
  },
  negbinMoments = function() {
    n <- sample(0:6, 1); top <- sample(0:40, 1)
    rows <- if (runif(1) < 0.8) matrix(randomValues(n * 10, "double"), n, 10) else randomObject()
    if (runif(1) < 0.5 && is.matrix(rows) && ncol(rows) == 10 && nrow(rows))
      rows[, 2:3] <- t(apply(matrix(sample(0:(top + 1), 2 * nrow(rows), TRUE), ncol = 2), 1, sort))
    tab <- if (runif(1) < 0.8) matrix(randomValues(top * 3, "double"), top, 3) else randomObject()
    .Call(ns$.native$negbinMoments, rows, tab, sample(list(0.5, 0, -1, NA_real_, Inf, 1L), 1)[[1]],
          sample(list(TRUE, FALSE, NA, 1L), 1)[[1]])
  },
  # arguments of the kinds each entry takes, so that every entry returns now
  # and then however few the rounds
  negbinMoments.valid = function() {
    n <- sample(1:6, 1)
    ns$brNegbinMoments(runif(n, 0.1, 5), runif(n), sample(c(0, runif(1)), 1), runif(1) < 0.5)
  },
  glmBias.valid = function() {
    v <- validProblem()
    glmBias(v$X, v$d)
  },
  getBias.valid = function() {
    v <- validProblem()
    .C(ns$C_initQRdecomp, v$n, v$p)
    .C("getBias", v$n, v$p, v$X, v$d, double(v$p), PACKAGE = "Brolvane")
  },
  glmBiasChecked.valid = function() {
    v <- validProblem()
    .Call(ns$.native$glmBiasChecked, v$X, v$d, 1e-7)
  },
  patternTotals.valid = function() {
    n <- sample(1:30, 1); G <- sample(1:5, 1)
    .Call(ns$.native$patternTotals, sample(G, n, TRUE), G, runif(n), runif(n),
          if (runif(1) < 0.5) NULL else rnorm(n), if (runif(1) < 0.5) c(sample(1:2, 1), 1L))
  },
  groupedQR.valid = function() {
    G <- sample(2:5, 1); p <- sample(1:2, 1); m <- sample(10:20, 1)
    .Call(ns$.native$groupedQR, matrix(rnorm(G * p), G, p), sample(G, m, TRUE), runif(m, 0.5, 2),
          rnorm(m))
  },
  brStep.valid = function() {
    v <- validProblem()
    .Call(ns$.native$brStep, v$X, runif(v$n, 0.5, 2), rnorm(v$n), rnorm(v$n),
          if (runif(1) < 0.5) NULL else rnorm(v$n), 1e-11, if (runif(1) < 0.5) NULL else rnorm(v$n) / 4,
          runif(1) < 0.5)
  },
  duplicatedRows.valid = function() duplicatedRows(smallRows(), runif(1) < 0.5),
  uniqueRows.valid = function() uniqueRows(smallRows(), runif(1) < 0.5),
  rowGroups.valid = function() rowGroups(smallRows()),
  anyDuplicatedRows.valid = function() anyDuplicatedRows(smallRows(), runif(1) < 0.5),
  dupRowNumMat.valid = function() .Call(ns$C_dupRowNumMat, smallRows() + 0, runif(1) < 0.5),
  rowGroups = function() rowGroups(rowInput()),
  anyDuplicatedRows = function() anyDuplicatedRows(rowInput(), sample(list(TRUE, FALSE, NA), 1)[[1]]),
  rawScans = function() {
    nr <- sample(0:30, 1); nc <- sample(0:4, 1)
    sym <- sample(c("duplicatedRowsNumericMatrix", "duplicatedRowsNumericMatrixFromLast"), 1)
    .C(sym, randomValues(nr * nc, "double"), nr, nc, out = integer(nr), NAOK = TRUE,
       PACKAGE = "Brolvane")
  }
)

# Every entry point must also succeed now and then, through one of its
# calls (named entry.kind): one that always fails would check nothing but
# its argument checks.
succeeded <- setNames(integer(length(calls)), names(calls))
errors <- 0L
# the kinds in turn, each round's order shuffled: every kind is called about
# rounds / length(calls) times
order <- unlist(lapply(seq_len(ceiling(rounds / length(calls))),
                       function(i) sample(length(calls))))[seq_len(rounds)]
for (i in seq_len(rounds)) {
  if (runif(1) < 0.2) try(shuffleWorkspace(), silent = TRUE)
  k <- order[i]
  r <- tryCatch({ calls[[k]](); NULL }, error = function(e) e)
  if (is.null(r)) succeeded[k] <- succeeded[k] + 1L else errors <- errors + 1L
}
glmBiasRelease()
perEntry <- tapply(succeeded, sub("\\..*$", "", names(succeeded)), sum)
print(perEntry)
never <- names(perEntry)[perEntry == 0L]
if (length(never))
  stop("these entries never returned a result: ", paste(never, collapse = ", "))
cat(sprintf("fuzz done: %d calls, %d R errors\n", rounds, errors))
