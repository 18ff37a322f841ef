/* dsres.mat: the trajectory in the MATLAB v4 layout that Modelica tools and
 * their readers share.
 *
 * Six matrices, in this order: Aclass (char: "Atrajectory", "1.1", "",
 * "binTrans"), name and description (char, one variable per column, Time
 * first), dataInfo (int32, 4 per variable: data matrix 1 or 2 (0 for Time),
 * column in it, interpolation 0, extrapolation), data_1 (Time and the
 * parameters at the first and the last recorded time) and data_2 (Time and
 * every other variable, one column per recorded row). data_2 is the last
 * matrix, so rows are appended to the end of the file.
 *
 * Rows are streamed: at most kRowsPerChunk are buffered, and after each
 * chunk the column count of data_2 and the last time in data_1 are brought
 * up to date and the file is flushed. Between calls of the library the file
 * on disk is therefore always complete and readable, at most one chunk
 * behind. A failed write is logged once and ends the recording; the file is
 * then cut back to the last complete chunk, with the header counting what
 * remains, so that it stays readable. */
#ifndef DSDLL_RESULT_FILE_H
#define DSDLL_RESULT_FILE_H

#include <cstdint>
#include <cstdio>
#include <memory>

namespace dsdll {

class SimLog;
class VariableStore;

/* Enough to keep readers close behind, few enough to write in one go. */
constexpr int32_t kRowsPerChunk = 100;
/* Bound on the row buffer for models with very many variables. */
constexpr std::size_t kMaxChunkBytes = 1u << 20;

class ResultFile {
public:
    ResultFile() = default;
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;
    ~ResultFile() { Close(); }

    /* Creates the file and writes every matrix but the rows, taking the
     * parameters' current values from store. Problems go to log. False when
     * the file cannot be opened or written; the simulator runs on without it. */
    bool Start(const char* fileName, const VariableStore& store, double startTime, SimLog* log);
    /* Starts the same file again from the beginning (a new experiment). */
    bool Restart(double startTime);
    bool IsRecording() const { return file_ != nullptr; }

    /* Takes one row of every time-varying variable's current value. */
    void AddRow(double time);
    int64_t Rows() const { return rowsWritten_ + rowsBuffered_; }

    /* Rewrites data_1 with the parameters' current values; only possible
     * while no row has been taken (false afterwards). */
    bool RefreshParameters();

    /* Writes the buffered rows, brings the header up to date and closes. */
    void Finish();

private:
    bool WriteBytes(const void* data, std::size_t size);
    bool WriteMatrixHeader(int32_t type, int32_t rows, int32_t columns, const char* name);
    bool WriteCharMatrix(const char* name, int32_t rows, int32_t columns, const char* data);
    bool WriteHeader();
    bool WriteParameterColumns();
    bool Patch(long offset, const void* data, std::size_t size);
    bool WriteBufferedRows();
    bool PatchRowCount(int32_t columns, double lastTime);
    void Fail(const char* what);
    bool CutBackToCompleteRows();
    void Close();

    const VariableStore* store_ = nullptr;
    SimLog* log_ = nullptr;
    std::unique_ptr<char[]> fileName_;
    std::FILE* file_ = nullptr;
    bool failed_ = false;

    int32_t parameterCount_ = 0;
    int32_t rowLength_ = 0;  // Time plus the time-varying variables
    std::unique_ptr<const double*[]> rowSources_;
    std::unique_ptr<double[]> rows_;
    int32_t rowCapacity_ = 0;
    int32_t rowsBuffered_ = 0;
    int64_t rowsWritten_ = 0;
    double startTime_ = 0.0;
    double lastTime_ = 0.0;
    double lastWrittenTime_ = 0.0;  // of the last row in the file

    long written_ = 0;  // bytes written so far while the header is built
    long data1Offset_ = 0;
    long data2ColumnsOffset_ = 0;
    long headerBytes_ = 0;  // where the rows start; 0 until the header is in
};

}  // namespace dsdll

#endif
