// Stands in for Node's modules that the browser builds never reach.
export default {};
